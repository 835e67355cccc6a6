// SIGTERM, SIGINT and SIGHUP end a window program the way its own exit
// command does (a logout, a service manager, Ctrl+C in a terminal), so that
// what it saves on the way out is saved and it ends with status 0.
#pragma once

#include <qtbridge/export.h>

#include <functional>

class QObject;

namespace qtbridge {

// From now on SIGTERM, SIGINT and SIGHUP run `exit` on the thread that
// owns `context`, from its event loop, once for the signals that arrived
// since it last ran: the signal handler itself only writes to a pipe. When `context`
// is destroyed the three signals get their default action back. One
// routine per process: a later call replaces the earlier one. Answers false
// when the pipe or a handler cannot be set up; the signals then keep (or
// get back) their default action.
QTBRIDGE_API bool RouteExitSignals(QObject* context, std::function<void()> exit);

}  // namespace qtbridge
