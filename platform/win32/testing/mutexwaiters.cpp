// Reads a named mutex's record through its shared-memory files, as another
// process of the layer would map them.
#include <win32/mutexwaiters.h>

#include "objects.h"
#include "segmentnames.h"
#include "uniquefd.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace qvktest {

namespace {

// Whether the creator's record names a mutex of this layer.
bool RecordsAMutex(const std::string& meta, qvk::SegHeader& h) {
    qvk::UniqueFd fd(open(qvk::ShmPath(meta).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    return fd && pread(fd.get(), &h, sizeof h, 0) == static_cast<ssize_t>(sizeof h) &&
           h.magic == qvk::kSegMagic && h.kind == static_cast<uint32_t>(qvk::Kind::Mutex) &&
           h.dataSize >= sizeof(qvk::MutexRec);
}

}  // namespace

bool MutexWaiters(const char* name, DWORD& count) {
    qvk::Names names;
    qvk::SegHeader h{};
    if (!name || qvk::SegmentNames(name, names) != 0 || !RecordsAMutex(names.meta, h)) return false;
    qvk::UniqueFd data(open(qvk::ShmPath(qvk::DataName(names.data, h.dataTag)).c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!data) return false;
    void* p = mmap(nullptr, sizeof(qvk::MutexRec), PROT_READ, MAP_SHARED, data.get(), 0);
    if (p == MAP_FAILED) return false;
    count = static_cast<const qvk::MutexRec*>(p)->sleepers.load(std::memory_order_seq_cst);
    munmap(p, sizeof(qvk::MutexRec));
    return true;
}

}  // namespace qvktest
