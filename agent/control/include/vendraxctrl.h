// The control class of libvendrax.so: its event interface (the stock Error
// event, AgentStarted and the five callback events) on which CSnmpAgent
// fires. Hosts reach the events through a sink advised on the control's
// connection point (ole/container.h: CEventSink).
#pragma once

#include <ole/control.h>

#include <string>

// Event ids of the control.
enum : DISPID {
    VDX_EVENT_AGENT_STARTED = 1,
    VDX_EVENT_CALLBACK = 2,
    VDX_EVENT_PRERESOLVE = 3,
    VDX_EVENT_POSTRESOLVE = 4,
    VDX_EVENT_CREATE_ENTRY = 5,
    VDX_EVENT_SYSTEM = 6,
};

QV_EXPORT extern const CLSID CLSID_VDFrameworkXCtrl;
QV_EXPORT extern const IID IID_DVendraxEvents;
QV_EXPORT extern const IID IID_DVendrax;
QV_EXPORT extern const GUID LIBID_VendraxLib;

class QV_EXPORT CVDFrameworkXCtrl : public qvole::COleControl {
public:
    // A new control with one reference, the caller's (Release ends it).
    static CVDFrameworkXCtrl* Create();

    // One of the callback events (OID, hData by reference, dwMsg, dwWParam,
    // dwLParam); a handler's change of hData is not read back.
    void FireCallbackEvent(DISPID event, const std::string& oid, LONG data, LONG message, LONG wParam,
                           LONG lParam);
    void FireAgentStarted();

    std::string ErrorSource() const override;

private:
    CVDFrameworkXCtrl();
    ~CVDFrameworkXCtrl() override = default;
};
