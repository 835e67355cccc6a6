// An extension agent without a query export: the daemon must skip it.
#include <snmpservice/snmpext.h>

extern "C" QV_EXPORT BOOL SnmpExtensionInit(DWORD, HANDLE* trapEvent, AsnObjectIdentifier* firstView) {
    static UINT view[] = {1, 3, 6, 1, 4, 1, 32473, 99, 7};
    *trapEvent = nullptr;
    firstView->idLength = 9;
    firstView->ids = view;
    return TRUE;
}
