// The handle registry: the one table that issues and checks the handles of
// every kind of thing a client may name.
#include "mibstore.h"

#include <new>

HandleRegistry& HandleRegistry::Instance() {
    static HandleRegistry registry;
    return registry;
}

uint32_t HandleRegistry::Issue(void* object, uint32_t kind) {
    StoreLockMark::AssertHeld();
    if (entries_.size() >= MAX_LIVE_HANDLES)
        return 0;
    while (next_ == 0 || entries_.count(next_))
        ++next_;
    try {
        entries_.emplace(next_, Entry{object, kind});
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return next_++;
}

void HandleRegistry::Release(uint32_t handle) {
    StoreLockMark::AssertHeld();
    entries_.erase(handle);
}

void* HandleRegistry::Find(uint32_t handle, uint32_t kind) const {
    StoreLockMark::AssertHeld();
    auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.kind != kind)
        return nullptr;
    return it->second.object;
}
