// The control class of libvendrax.so: an invisible control whose
// properties and methods drive the CSnmpAgent it embeds, and whose events
// carry the agent server's callbacks. Hosts create it by ProgID
// (ole/container.h: CoCreateInstance), call it through IDispatch and reach
// the events through a sink advised on its connection point (CEventSink).
#pragma once

#include <vendrax.h>

#include <ole/control.h>

#include <memory>
#include <string>

// Member ids of _Dvendrax.
enum : DISPID {
    VDX_SUBTREE = 1,
    VDX_MODULE = 2,
    VDX_HAGENT = 3,
    VDX_HSUBTREE = 4,
    VDX_SET_VALUE = 5,
    VDX_SET_TABLE_VALUE = 6,
    VDX_GET_DATA_HANDLE = 7,
    VDX_REGISTER_CALLBACK = 8,
    VDX_CLEANUP = 9,
    VDX_GET_VALUE = 10,
    VDX_GET_TABLE_VALUE = 11,
    VDX_DELETE_TABLE_ENTRY = 12,
    VDX_SEND_V1_TRAP = 13,
    VDX_SET_VALUE_H = 14,
    VDX_SET_BINDING = 15,
    VDX_RESET_BINDINGS = 16,
    VDX_GET_VALUE_H = 17,
    VDX_GET_TABLE_DATA_HANDLE = 18,
    VDX_ENUM_TABLE_ENTRY = 19,
    VDX_ENUM_SUBTREE = 20,
    VDX_ENUM_CLIENTS = 21,
    VDX_INIT_AGENT = 22,
    VDX_ABOUT_BOX = -552,
};

// Event ids of _DvendraxEvents.
enum : DISPID {
    VDX_EVENT_AGENT_STARTED = 1,
    VDX_EVENT_CALLBACK = 2,
    VDX_EVENT_PRERESOLVE = 3,
    VDX_EVENT_POSTRESOLVE = 4,
    VDX_EVENT_CREATE_ENTRY = 5,
    VDX_EVENT_SYSTEM = 6,
};

QV_EXPORT extern const CLSID CLSID_VDFrameworkXCtrl;
QV_EXPORT extern const CLSID CLSID_VDFrameworkXPropPage;
QV_EXPORT extern const IID IID_DVendraxEvents;
QV_EXPORT extern const IID IID_DVendrax;
QV_EXPORT extern const GUID LIBID_VendraxLib;

inline constexpr const char* kVendraxProgId = "VDFRAMEWORKX.VDFrameworkXCtrl.1";
inline constexpr const char* kVendraxPageProgId = "VDFRAMEWORKX.VDFrameworkXPropPage.1";

// The text of the failure of members that need a user interface.
inline constexpr const char* kNoUserInterface = "no user interface in this process";

class QV_EXPORT CVDFrameworkXCtrl : public qvole::COleControl {
public:
    // A new control with one reference, the caller's (Release ends it).
    static CVDFrameworkXCtrl* Create();

    // One of the callback events (OID, hData by reference, dwMsg, dwWParam,
    // dwLParam); a handler's change of hData is not read back.
    void FireCallbackEvent(DISPID event, const std::string& oid, LONG data, LONG message, LONG wParam,
                           LONG lParam);
    void FireAgentStarted();

    // Startup with Subtree and Module as this control; the handles become
    // the connection's (0 when it failed); AgentStarted fires either way.
    BOOL InitAgent(const std::string& agentName);

    void DoPropExchange(qvole::CPropExchange* px) override;
    void OnResetState() override;
    // Bitmap 202 at the context's origin (the site shows it in design mode).
    void OnDraw(qvole::CDC* dc, const RECT& bounds, const RECT& invalid) override;
    // OLEIVERB_PRIMARY does nothing; OLEIVERB_PROPERTIES opens the property
    // frame, or without a user interface fires Error "no user interface in
    // this process" and fails.
    HRESULT DoVerb(LONG verb) override;
    // Dialog 1, modally; throws qvole::DispException without a user interface.
    void AboutBox();

    // A container's write of a property.
    void OnPropertyChanged() { SetModifiedFlag(); }

    std::string ErrorSource() const override;
    CSnmpAgent& Agent() { return *m_agent; }

    CString m_Subtree;
    CString m_Module;
    long m_hAgent = 0;
    long m_hSubtree = 0;

private:
    CVDFrameworkXCtrl();
    ~CVDFrameworkXCtrl() override;

    std::unique_ptr<CSnmpAgent> m_agent;
};
