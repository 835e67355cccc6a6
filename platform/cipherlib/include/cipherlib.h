// The digest library: one-shot MD5 and SHA-1 digests behind small integer
// contexts. Every call answers non-zero on success and 0 on failure; it
// never raises and never aborts on bad input.
//
// A caller opens a context for one algorithm, fills a request block with
// the input, runs the digest (which allocates the output), releases the
// output, and closes the context. The number beside each call is its
// ordinal.
//
// Threads: none of its own; calls may come from any thread. One lock guards
// the table of open contexts and is held only to look a context up, add or
// remove one; the digest runs outside it. A leaf: no other lock is taken
// under it.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define CIPHER_EXPORT __attribute__((visibility("default")))

#ifdef __cplusplus
extern "C" {
#endif

// Algorithms; any other number is refused.
#define CIPHERLIB_ALG_MD5 1u
#define CIPHERLIB_ALG_SHA1 3u

// One digest request, in the natural 64-bit layout. `size` must equal
// sizeof(CipherRequest); `reserved` must be zero. The digest call sets
// `output` (allocated by the library, freed with CipherReleaseOutput) and
// `outputLength`.
typedef struct CipherRequest {
    uint32_t size;
    uint32_t algorithm;         // must match the context's algorithm
    const uint8_t* input;       // may be null only when inputLength is 0
    uint32_t inputLength;
    uint8_t reserved[36];
    uint8_t* output;
    uint32_t outputLength;
} CipherRequest;

// Opens a context (a non-zero number from the library's table) for
// `algorithm`; `flags` and `reserved` must be 0. Fails for an unknown
// algorithm, a null `context`, or a full table.
CIPHER_EXPORT int CipherOpen(uint32_t algorithm, uint32_t flags, uint32_t reserved,
                             uint32_t* context);                                   // @10

// Digests request->input into a fresh output. Fails for an unknown
// context, a null request, a wrong size or algorithm, or input null with a
// non-zero length; the request's output words are then left as they were.
CIPHER_EXPORT int CipherDigest(uint32_t context, CipherRequest* request);         // @30

// Frees *output (allocated by CipherDigest) and sets it to null. A null
// argument or null *output does nothing and succeeds.
CIPHER_EXPORT int CipherReleaseOutput(uint8_t** output);                         // @82

// Closes a context; fails when it is not open. Its number may be reused by
// a later open only after the table wraps.
CIPHER_EXPORT int CipherClose(uint32_t context);                                  // @11

#ifdef __cplusplus
}

static_assert(sizeof(CipherRequest) == 72);
static_assert(offsetof(CipherRequest, algorithm) == 4);
static_assert(offsetof(CipherRequest, input) == 8);
static_assert(offsetof(CipherRequest, inputLength) == 16);
static_assert(offsetof(CipherRequest, reserved) == 20);
static_assert(offsetof(CipherRequest, output) == 56);
static_assert(offsetof(CipherRequest, outputLength) == 64);
#endif
