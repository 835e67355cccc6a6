// Per-user data protection: seal a byte block so that only the same user
// on the same machine can open it again.
//
// The key is 32 random bytes in the file "dataprotect.key" of the key
// folder: $QUORVIX_DATAPROTECT_DIR, else ${XDG_CONFIG_HOME:-$HOME/.config}/quorvix.
// The first seal creates the folder (0700) and the key (0600) atomically;
// two first sealers end up sharing one key. Open never creates a key. A key
// file or folder owned by another user, with mode bits beyond 0600 / 0700,
// or a key of the wrong size is never used or replaced: seal and open fail.
// There is no built-in key; a lost key file leaves sealed blocks unopenable.
//
// Sealed form: the mark "QVDP", a version byte (1), a 12-byte random nonce,
// the AES-256-GCM ciphertext (as long as the plain block) and the 16-byte
// tag; mark and version are authenticated too.
//
// Threads: none of its own; calls may come from any thread. One lock guards
// the cached key and lets one thread at a time read or create the key file;
// sealing and opening run outside it. A leaf: no other lock is taken under
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace dataprotect {

constexpr size_t kSealOverhead = 4 + 1 + 12 + 16;

enum class OpenResult {
    Opened,      // `plain` holds the block
    NotSealed,   // too short or without the mark: not a sealed block
    CannotOpen,  // sealed, but no usable key, another key, or damaged
};

// The folder of the key file for this process (from the environment).
std::string KeyFolder();

// Seals `plain` (which may be empty). False when no key can be had; then
// `sealed` is left empty.
bool Seal(const uint8_t* plain, size_t length, std::vector<uint8_t>& sealed);

// Opens a sealed block. `plain` is filled only on Opened.
OpenResult Open(const uint8_t* sealed, size_t length, std::vector<uint8_t>& plain);

// Whether a block has the sealed form's length and mark (says nothing about
// whether it can be opened).
bool LooksSealed(const uint8_t* data, size_t length);

}  // namespace dataprotect
