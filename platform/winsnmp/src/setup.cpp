// Starting and ending the library, its modes and entity policies, and the
// vendor information.
#include "library.h"
#include "receiver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

using namespace qvwinsnmp;

// Starts are counted: only the call that finds started at 0 creates the wake eventfd and the
// receive thread, while every call reports version 2.0, SNMPv2 support and the current modes, and
// clears lastError.
SNMPAPI_STATUS SnmpStartup(smiLPUINT32 major, smiLPUINT32 minor, smiLPUINT32 level, smiLPUINT32 translate,
                           smiLPUINT32 retransmit) {
    Library& lib = Lib();
    qv::MutexLock lock(lib.mu);
    if (lib.started == 0) {
        // The eventfd is made before the thread exists, so a failure here leaves nothing running
        // and started still at 0.
        lib.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (lib.wakeFd < 0) return Fail(lib, SNMPAPI_TL_RESOURCE_ERROR);
        lib.stopping = false;
        // With no deadline armed, the first request that Await queues has a due time below max and
        // so always wakes the thread.
        lib.armed = Clock::time_point::max();
        // std::thread can throw when no thread can be made; the eventfd is closed again and
        // started stays 0, so a later SnmpStartup tries afresh.
        try {
            lib.receiver = std::thread(ReceiveLoop);
        } catch (...) {
            close(lib.wakeFd);
            lib.wakeFd = -1;
            return Fail(lib, SNMPAPI_ALLOC_ERROR);
        }
    }
    // Raised on every success, so each SnmpStartup needs its own SnmpCleanup before the library
    // really stops.
    ++lib.started;
    if (major) *major = 2;
    if (minor) *minor = 0;
    if (level) *level = SNMPAPI_V2_SUPPORT;
    if (translate) *translate = lib.translateMode;
    if (retransmit) *retransmit = lib.retransmitMode;
    lib.lastError = 0;
    return SNMPAPI_SUCCESS;
}

// Only the cleanup that brings started to 0 closes the sessions, empties every handle table and
// stops the thread; the thread is moved out under the lock and joined after the lock is released.
SNMPAPI_STATUS SnmpCleanup(void) {
    Library& lib = Lib();
    std::thread t;
    {
        qv::MutexLock lock(lib.mu);
        if (!Started(lib)) return Fail(lib, SNMPAPI_NOT_INITIALIZED);
        if (--lib.started > 0) return SNMPAPI_SUCCESS;
        while (!lib.sessions.empty()) CloseSessionLocked(lib, lib.sessions.begin()->first);
        lib.entities.clear();
        lib.contexts.clear();
        lib.pdus.clear();
        lib.vbls.clear();
        lib.kinds.clear();
        lib.stopping = true;
        Wake(lib);
        t = std::move(lib.receiver);
    }
    if (t.joinable()) t.join();
    qv::MutexLock lock(lib.mu);
    // Retired sockets are closed only after the thread has ended, so none is closed while the loop
    // may still be reading it.
    for (int fd : lib.retired) close(fd);
    lib.retired.clear();
    // A SnmpStartup in the unlocked gap raises started again and owns a fresh eventfd and thread;
    // only when none did are the eventfd closed and both modes reset to their defaults.
    if (lib.started == 0) {
        close(lib.wakeFd);
        lib.wakeFd = -1;
        lib.translateMode = SNMPAPI_TRANSLATED;
        lib.retransmitMode = SNMPAPI_ON;
    }
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpSetTranslateMode(smiUINT32 mode) {
    return Locked(0, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        // The mode is unsigned, so one upper bound covers the whole accepted range.
        if (mode > SNMPAPI_UNTRANSLATED_V2) return Fail(lib, SNMPAPI_MODE_INVALID);
        lib.translateMode = mode;
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpSetRetransmitMode(smiUINT32 mode) {
    return Locked(0, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (mode > SNMPAPI_ON) return Fail(lib, SNMPAPI_MODE_INVALID);
        // When off, Await gives every later request zero retries, whatever its entity's retry
        // count.
        lib.retransmitMode = mode;
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpSetTimeout(HSNMP_ENTITY h, smiTIMETICKS timeout) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Entity* e = Find(lib.entities, h);
        if (!e) return Fail(lib, SNMPAPI_ENTITY_INVALID);
        // Read by Await at send time in hundredths of a second: 50 gives a 500 ms interval, and 0
        // is raised to 1, giving 10 ms; requests already waiting keep their interval.
        e->timeout = timeout;
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpSetRetry(HSNMP_ENTITY h, smiUINT32 retry) {
    return Locked(h, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        Entity* e = Find(lib.entities, h);
        if (!e) return Fail(lib, SNMPAPI_ENTITY_INVALID);
        // Counts retransmissions after the first send, used only while the retransmit mode is on.
        e->retry = retry;
        return SNMPAPI_SUCCESS;
    });
}

SNMPAPI_STATUS SnmpGetVendorInfo(smiLPVENDORINFO info) {
    return Locked(0, [&](Library& lib) -> SNMPAPI_STATUS {
        lib.mu.AssertHeld();
        if (!info) return Fail(lib, SNMPAPI_OPERATION_INVALID);
        // Zeroing first and writing with snprintf keeps every text field terminated even when the
        // text is cut to fit.
        std::memset(info, 0, sizeof *info);
        std::snprintf(info->vendorName, sizeof info->vendorName, "Quorvix");
        std::snprintf(info->vendorContact, sizeof info->vendorContact, "Quorvix SNMP tool suite");
        std::snprintf(info->vendorVersionId, sizeof info->vendorVersionId, "1.0");
        std::snprintf(info->vendorVersionDate, sizeof info->vendorVersionDate, "2026");
        info->vendorEnterprise = 32473;
        return SNMPAPI_SUCCESS;
    });
}
