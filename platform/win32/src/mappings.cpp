// Page-file mappings and their views.
#include "objects.h"

#include <map>
#include <sys/mman.h>
#include <unistd.h>

using namespace qvk;

namespace {

// One entry per live view. size is the length given to mmap, which UnmapViewOfFile must pass back
// to munmap. watch stays null for unnamed mappings.
struct View {
    size_t size;
    std::shared_ptr<MappingObject> mapping;   // a view keeps its mapping alive
    MappingWatch* watch;   // a named object's: its file may be shrunk by another user
};

// Maps each view's base address to its View. ViewMutex hands the same mutex to other code, so
// holding it there also excludes MapViewOfFile and UnmapViewOfFile from the table.
struct ViewTable {
    qv::Mutex m;
    std::map<const void*, View> views GUARDED_BY(m);   // by address
};

ViewTable& viewTable() {
    static auto* t = new ViewTable;   // used until the very end of the process
    return *t;
}

}  // namespace

qv::Mutex& qvk::ViewMutex() { return viewTable().m; }

// Supports only mappings backed by the page file. Named ones go through OpenNamedSegment with
// creation allowed. Unnamed ones get an anonymous memfd sized by ftruncate. On success the handle
// carries the access implied by the page protection.
QV_API HANDLE CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect,
                                 DWORD maximumSizeHigh, DWORD maximumSizeLow, LPCSTR name) {
    // A real file handle is refused: only INVALID_HANDLE_VALUE (page-file backing) is accepted.
    if (file != INVALID_HANDLE_VALUE) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Only the low byte is checked as page protection; flag bits above it are ignored.
    DWORD page = protect & 0xFFu;
    if (page != PAGE_READONLY && page != PAGE_READWRITE) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // The two halves form a 64-bit size; for example high 1 and low 0 give 4 GiB. Zero is refused
    // because no file supplies a size. The upper limit is 1 << 40 bytes.
    uint64_t size = (static_cast<uint64_t>(maximumSizeHigh) << 32) | maximumSizeLow;
    if (size == 0 || size > (1ull << 40)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<MappingObject>();
    bool existed = false;
    DWORD err;
    if (name) {
        err = OpenNamedSegment(name, {Kind::Mapping, size, 0, false}, true, sa, 0, obj->seg,
                               existed);
        // For a named segment, dataSize is read from the segment's header rather than taken from
        // size.
        if (!err) obj->dataSize = obj->seg.header.dataSize;
    } else {
        int fd = memfd_create("qvk-mapping", MFD_CLOEXEC);
        // Preset so that a failed memfd_create or ftruncate both report ERROR_NOT_ENOUGH_MEMORY. A
        // failed ftruncate closes the descriptor, so nothing leaks.
        err = ERROR_NOT_ENOUGH_MEMORY;
        if (fd >= 0) {
            if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
                obj->seg.fd = fd;
                obj->dataSize = size;
                err = 0;
            } else {
                close(fd);
            }
        }
    }
    if (err) {
        SetLastError(err);
        return nullptr;
    }
    // A read-only mapping still grants FILE_MAP_COPY, so MapViewOfFile can give private writable
    // views of it, but never shared writes.
    DWORD access = page == PAGE_READWRITE ? FILE_MAP_ALL_ACCESS : (FILE_MAP_READ | FILE_MAP_COPY);
    HANDLE h = AddHandle(obj, access);
    // Last error is set on success too, so a caller can tell by ERROR_ALREADY_EXISTS that an
    // existing named mapping was opened. If AddHandle fails, its own error stands.
    if (h) SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return h;
}

// Opens only by name, with size 0 and creation not allowed. The requested access goes both to the
// segment and to the new handle, and inherit is ignored.
QV_API HANDLE OpenFileMappingA(DWORD access, BOOL inherit, LPCSTR name) {
    (void)inherit;
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto obj = std::make_shared<MappingObject>();
    bool existed = false;
    DWORD err = OpenNamedSegment(name, {Kind::Mapping, 0, 0, false}, false, nullptr, access,
                                 obj->seg, existed);
    if (err) {
        SetLastError(err);
        return nullptr;
    }
    obj->dataSize = obj->seg.header.dataSize;
    return AddHandle(obj, access);
}

QV_API LPVOID MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh, DWORD offsetLow,
                            SIZE_T bytes) {
    DWORD granted = 0;
    ObjectPtr o = LookupHandle(mapping, &granted);
    if (!o || o->kind != Kind::Mapping) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    auto m = std::static_pointer_cast<MappingObject>(o);
    int prot = PROT_READ;
    int flags = MAP_SHARED;
    // FILE_MAP_WRITE wins over the other bits and needs write access on the handle; it gives a
    // shared writable view. FILE_MAP_COPY gives a private copy-on-write view, whose writes never
    // reach the segment.
    if (access & FILE_MAP_WRITE) {
        if (!(granted & FILE_MAP_WRITE)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return nullptr;
        }
        prot |= PROT_WRITE;
    } else if (access & FILE_MAP_COPY) {
        prot |= PROT_WRITE;
        flags = MAP_PRIVATE;
    } else if (!(access & FILE_MAP_READ)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // Every view, copy-on-write included, also needs read or write right on the handle.
    if (!(granted & (FILE_MAP_READ | FILE_MAP_WRITE))) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    uint64_t offset = (static_cast<uint64_t>(offsetHigh) << 32) | offsetLow;
    long pageSize = sysconf(_SC_PAGESIZE);
    // The offset must be page-aligned and inside the data, and bytes must fit after it. For
    // example, with dataSize 0x3000 and 4096-byte pages, offset 0x1000 with bytes 0 maps 0x2000
    // bytes, while bytes 0x2001 is refused.
    if (offset % static_cast<uint64_t>(pageSize) != 0 || offset >= m->dataSize ||
        bytes > m->dataSize - offset) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t len = bytes ? bytes : static_cast<size_t>(m->dataSize - offset);
    void* p = mmap(nullptr, len, prot, flags, m->seg.fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // Only named segments (non-empty shmName) are watched; an unnamed memfd is never shared by
    // name.
    MappingWatch* watch =
        m->seg.shmName.empty() ? nullptr : WatchMapping(p, len, m->seg.fd, m->dataSize, m->seg.name);
    ViewTable& t = viewTable();
    qv::MutexLock lock(t.m);
    // Keyed by the exact base address; UnmapViewOfFile accepts only that address.
    t.views[p] = View{len, m, watch};
    return p;
}

// The entry is taken out under the table lock. The unwatch and munmap run after the lock is
// released, and the mapping reference in v is dropped only when v leaves scope, after the munmap.
QV_API BOOL UnmapViewOfFile(LPCVOID address) {
    View v{};
    {
        ViewTable& t = viewTable();
        qv::MutexLock lock(t.m);
        auto it = t.views.find(address);
        if (it == t.views.end()) {
            SetLastError(ERROR_INVALID_ADDRESS);
            return FALSE;
        }
        v = std::move(it->second);
        t.views.erase(it);
    }
    UnwatchMapping(v.watch);
    munmap(const_cast<void*>(address), v.size);
    return TRUE;
}
