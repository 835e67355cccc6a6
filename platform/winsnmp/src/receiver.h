// The receive thread: one per started library, reading every socket,
// retransmitting, timing requests out and posting each event to the owning
// session's window.
#pragma once

#include "library.h"

namespace qvwinsnmp {

// Counts a datagram or PDU that no one will see.
void Drop();
// Makes the trap socket report each datagram's destination and its
// overflows, with the largest receive buffer allowed.
void PrepareTrapSocket(int fd);
// Reads a served session's socket on its window's thread; `context` is the
// session's handle (a QVQUEUESOURCEPROC).
void ReadServedSession(void* context);
// The thread's body; returns when the library stops.
void ReceiveLoop();

}  // namespace qvwinsnmp
