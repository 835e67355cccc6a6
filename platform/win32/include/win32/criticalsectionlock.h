// A scope that holds a critical section (win32/kernel.h): entered when the
// lock is made, left when it goes, on every way out of the scope.
#pragma once

#include "kernel.h"

class CriticalSectionLock {
public:
    // `section` null holds nothing, for callers that lock only sometimes
    // (and whose section may not exist yet or any more); the lock then
    // tests false.
    explicit CriticalSectionLock(CRITICAL_SECTION* section) : section_(section) {
        if (section_) EnterCriticalSection(section_);
    }
    ~CriticalSectionLock() {
        if (section_) LeaveCriticalSection(section_);
    }
    CriticalSectionLock(const CriticalSectionLock&) = delete;
    CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

    explicit operator bool() const { return section_ != nullptr; }

private:
    CRITICAL_SECTION* section_;
};
