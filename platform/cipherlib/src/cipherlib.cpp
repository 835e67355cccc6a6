// Digests on OpenSSL's EVP interface. Contexts are numbers issued from a
// counter and looked up in a table, so a closed context stays dead.
#include "cipherlib.h"

#include "locks/mutex.h"

#include <openssl/evp.h>

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

qv::Mutex g_lock;
// Open contexts and their algorithms; never freed, as calls may come late.
std::unordered_map<uint32_t, uint32_t>* const g_contexts PT_GUARDED_BY(g_lock) =
    new std::unordered_map<uint32_t, uint32_t>;
// Starts at 1 because 0 is never issued; CipherOpen skips 0 and still-open numbers when the
// counter wraps.
uint32_t g_nextContext GUARDED_BY(g_lock) = 1;
// Limits open contexts; with at most 4096 numbers taken out of 2^32, the search in CipherOpen
// always ends.
constexpr size_t kMaxContexts = 4096;

// CipherOpen refuses any algorithm this maps to null, which is what lets ContextAlgorithm assert
// on the stored value.
const EVP_MD* Digest(uint32_t algorithm) {
    switch (algorithm) {
    case CIPHERLIB_ALG_MD5: return EVP_md5();
    case CIPHERLIB_ALG_SHA1: return EVP_sha1();
    default: return nullptr;
    }
}

// Copies the algorithm out under the lock so the digest can run after release; a close racing with
// a digest still lets that digest finish.
bool ContextAlgorithm(uint32_t context, uint32_t& algorithm) {
    qv::MutexLock lock(g_lock);
    auto it = g_contexts->find(context);
    if (it == g_contexts->end()) return false;
    // Only an algorithm it digests opens a context.
    assert(Digest(it->second));
    algorithm = it->second;
    return true;
}

bool ReservedClear(const CipherRequest& r) {
    for (uint8_t b : r.reserved) {
        if (b) return false;
    }
    return true;
}

}  // namespace

// Arguments are checked before the lock is taken. Example: counter at 2 with 2 and 3 open gives 4,
// and the counter moves to 5.
int CipherOpen(uint32_t algorithm, uint32_t flags, uint32_t reserved, uint32_t* context) {
    if (!context || flags || reserved || !Digest(algorithm)) return 0;
    qv::MutexLock lock(g_lock);
    if (g_contexts->size() >= kMaxContexts) return 0;
    uint32_t id = g_nextContext;
    while (id == 0 || g_contexts->count(id)) ++id;
    g_nextContext = id + 1;
    (*g_contexts)[id] = algorithm;
    *context = id;
    return 1;
}

// Every check comes before the allocation, so a refused request keeps its output and outputLength
// unchanged.
int CipherDigest(uint32_t context, CipherRequest* request) {
    uint32_t algorithm = 0;
    if (!request || !ContextAlgorithm(context, algorithm)) return 0;
    if (request->size != sizeof(CipherRequest) || request->algorithm != algorithm || !ReservedClear(*request))
        return 0;
    if (!request->input && request->inputLength) return 0;
    const EVP_MD* md = Digest(algorithm);
    // 16 bytes for MD5, 20 for SHA-1.
    int length = EVP_MD_get_size(md);
    auto* out = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(length)));
    if (!out) return 0;
    unsigned int written = 0;
    static const uint8_t kEmpty = 0;
    // Keeps a null pointer from reaching EVP_Digest; with length 0, no byte of kEmpty is read.
    const uint8_t* input = request->input ? request->input : &kEmpty;
    if (EVP_Digest(input, request->inputLength, out, &written, md, nullptr) != 1 ||
        written != static_cast<unsigned int>(length)) {
        std::free(out);
        return 0;
    }
    // Written only after the digest succeeds at the expected length.
    request->output = out;
    request->outputLength = written;
    return 1;
}

int CipherReleaseOutput(uint8_t** output) {
    if (!output) return 1;
    // A null *output passes through free as a no-op.
    std::free(*output);
    *output = nullptr;
    return 1;
}

int CipherClose(uint32_t context) {
    qv::MutexLock lock(g_lock);
    // erase reports how many entries it removed, so a second close of the same number fails;
    // g_nextContext is not rewound, so the number is not reissued before a wrap.
    return g_contexts->erase(context) ? 1 : 0;
}
