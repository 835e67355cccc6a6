// Starting and ending the library, its modes and entity policies, and the
// vendor information.
#include "library.h"
#include "receiver.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>

using namespace qvwinsnmp;

SNMPAPI_STATUS SnmpStartup(smiLPUINT32 major, smiLPUINT32 minor, smiLPUINT32 level, smiLPUINT32 translate,
                           smiLPUINT32 retransmit) {
    Library& L = Lib();
    std::lock_guard<std::mutex> lock(L.mu);
    if (L.started == 0) {
        L.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (L.wakeFd < 0) return Fail(L, SNMPAPI_TL_RESOURCE_ERROR);
        L.stopping = false;
        L.armed = Clock::time_point::max();
        try {
            L.receiver = std::thread(ReceiveLoop);
        } catch (...) {
            close(L.wakeFd);
            L.wakeFd = -1;
            return Fail(L, SNMPAPI_ALLOC_ERROR);
        }
    }
    ++L.started;
    if (major) *major = 2;
    if (minor) *minor = 0;
    if (level) *level = SNMPAPI_V2_SUPPORT;
    if (translate) *translate = L.translateMode;
    if (retransmit) *retransmit = L.retransmitMode;
    L.lastError = 0;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpCleanup(void) {
    Library& L = Lib();
    std::thread t;
    {
        std::lock_guard<std::mutex> lock(L.mu);
        if (!Started(L)) return Fail(L, SNMPAPI_NOT_INITIALIZED);
        if (--L.started > 0) return SNMPAPI_SUCCESS;
        std::vector<HSNMP_SESSION> all;
        for (auto& [h, s] : L.sessions) all.push_back(h);
        for (auto h : all) CloseSessionLocked(L, h);
        L.entities.clear();
        L.contexts.clear();
        L.pdus.clear();
        L.vbls.clear();
        L.kinds.clear();
        L.stopping = true;
        Wake(L);
        t = std::move(L.receiver);
    }
    if (t.joinable()) t.join();
    std::lock_guard<std::mutex> lock(L.mu);
    for (int fd : L.retired) close(fd);
    L.retired.clear();
    if (L.started == 0) {
        close(L.wakeFd);
        L.wakeFd = -1;
        L.translateMode = SNMPAPI_TRANSLATED;
        L.retransmitMode = SNMPAPI_ON;
    }
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpSetTranslateMode(smiUINT32 mode) {
    QV_LOCK;
    if (mode > SNMPAPI_UNTRANSLATED_V2) return Fail(L, SNMPAPI_MODE_INVALID);
    L.translateMode = mode;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpSetRetransmitMode(smiUINT32 mode) {
    QV_LOCK;
    if (mode > SNMPAPI_ON) return Fail(L, SNMPAPI_MODE_INVALID);
    L.retransmitMode = mode;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpSetTimeout(HSNMP_ENTITY h, smiTIMETICKS timeout) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    e->timeout = timeout;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpSetRetry(HSNMP_ENTITY h, smiUINT32 retry) {
    QV_LOCK;
    Entity* e = Find(L.entities, h);
    if (!e) return Fail(L, SNMPAPI_ENTITY_INVALID);
    e->retry = retry;
    return SNMPAPI_SUCCESS;
}

SNMPAPI_STATUS SnmpGetVendorInfo(smiLPVENDORINFO info) {
    QV_LOCK;
    if (!info) return Fail(L, SNMPAPI_OPERATION_INVALID);
    std::memset(info, 0, sizeof *info);
    std::snprintf(info->vendorName, sizeof info->vendorName, "Quorvix");
    std::snprintf(info->vendorContact, sizeof info->vendorContact, "Quorvix SNMP tool suite");
    std::snprintf(info->vendorVersionId, sizeof info->vendorVersionId, "1.0");
    std::snprintf(info->vendorVersionDate, sizeof info->vendorVersionDate, "2026");
    info->vendorEnterprise = 32473;
    return SNMPAPI_SUCCESS;
}
