// The subscriptions of one object or table, kept in their order through
// walks that add or remove entries.
#include "mibstore.h"

#include <algorithm>
#include <cassert>
#include <new>

// A session has at most one entry. A nonzero mask replaces its mask and cookie, and a zero mask
// removes the entry. An unknown session is appended.
int SubscriptionList::Subscribe(ClientSession* session, uint32_t mask, uint32_t cookie, uint32_t* code) {
    StoreLockMark::AssertHeld();
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].session != session)
            continue;
        if (mask == 0) {
            Remove(i);
        } else {
            entries_[i].mask = mask;
            entries_[i].cookie = cookie;
        }
        return 1;
    }
    try {
        entries_.push_back(Subscription{session, mask, cookie});
    } catch (const std::bad_alloc&) {
        // `code` may be null. The list is unchanged on failure.
        if (code)
            *code = RC_NO_MEMORY;
        return 0;
    }
    return 1;
}

void SubscriptionList::Get(const ClientSession* session, uint32_t* mask, uint32_t* cookie) const {
    StoreLockMark::AssertHeld();
    for (const auto& s : entries_) {
        if (s.session == session) {
            if (mask)
                *mask = s.mask;
            if (cookie)
                *cookie = s.cookie;
            return;
        }
    }
    // An unknown session reads as mask 0 and leaves the cookie untouched.
    if (mask)
        *mask = 0;
}

void SubscriptionList::RemoveSession(const ClientSession* session) {
    StoreLockMark::AssertHeld();
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].session == session)
            Remove(i);
    }
}

// Entries marked during a walk (null session) are left out, so callers see only live
// subscriptions.
std::vector<Subscription> SubscriptionList::Snapshot() const {
    StoreLockMark::AssertHeld();
    std::vector<Subscription> out;
    for (const auto& s : entries_) {
        if (s.session)
            out.push_back(s);
    }
    return out;
}

size_t SubscriptionList::size() const {
    StoreLockMark::AssertHeld();
    // Marked entries still sit in the vector, so this counts sessions rather than taking
    // entries_.size().
    return size_t(std::count_if(entries_.begin(), entries_.end(), [](const Subscription& s) { return s.session; }));
}

void SubscriptionList::Remove(size_t i) {
    // Erasing during a walk would shift the indices the walker is stepping through. Marking keeps
    // every position until Compact.
    if (walkers_ > 0) {
        // A walk is under way: mark the entry, drop it when the walk ends.
        entries_[i].session = nullptr;
        dirty_ = true;
    } else {
        entries_.erase(entries_.begin() + std::ptrdiff_t(i));
    }
}

void SubscriptionList::Compact() {
    // Compact must run only after the last walker is gone. It drops every marked entry and clears
    // dirty_.
    assert(walkers_ == 0);
    std::erase_if(entries_, [](const Subscription& s) { return s.session == nullptr; });
    dirty_ = false;
}
