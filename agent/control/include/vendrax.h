// The agent classes of libvendrax.so: CSnmpAgent makes its process an agent
// application of the agent server through the client library (vendracli.h),
// converts between VARIANTs (or plain C values) and the objects' SNMP
// values, turns the server's callbacks into C callbacks or control events,
// and sends SNMPv1 traps through WinSNMP.
//
// Conventions
// - The connection is class-wide: one per process, shared by every
//   CSnmpAgent. Startup makes it, Cleanup (or destroying any CSnmpAgent)
//   ends it.
// - Members answer TRUE (1) or FALSE (0), or a handle with 0 for none;
//   nothing is thrown. OID texts are dotted decimal; texts are UTF-8.
// - Failures are reported on standard output as trace lines (each starting
//   with a new line) and, where a member says so, as the Error event of the
//   control given to Startup, with the client library's code and its
//   description ("305 Failed while trying to connect the agent").
// - Threads: members are called from the host's thread; the client library
//   calls AgentCallback on its worker thread, where C callbacks and events
//   run. A handler may call members meanwhile (for instance SetValue from a
//   PreresolveCallback handler); Cleanup from inside a callback is refused.
//   A control's end first stops its events: later callbacks find nothing
//   of it, and its destructor waits for an event still firing on it on
//   another thread, so no handler may wait for the thread that releases
//   the control's last reference, nor release that reference itself.
#pragma once

#include <vendracli.h>
#include <winsnmp/winsnmp.h>

#include <ole/oletypes.h>

#include <string>
#include <vector>

typedef std::string CString;

class CVDFrameworkXCtrl;

// A C callback: agent, row, data word, message (0), event flag, cookie.
typedef int (*SnmpAgentCallbackFn)(DWORD agent, DWORD instance, DWORD data, DWORD message, DWORD flag,
                                   DWORD cookie);

// One entry of the OID-text cache: the handle the client library gave for
// the text. Copies copy the text.
class QV_EXPORT CSnmpAgentDescriptor {
public:
    CSnmpAgentDescriptor() = default;
    CSnmpAgentDescriptor(DataHandle handle, const char* oid);
    ~CSnmpAgentDescriptor();
    CSnmpAgentDescriptor(const CSnmpAgentDescriptor& other);
    CSnmpAgentDescriptor& operator=(const CSnmpAgentDescriptor& other);

    DataHandle m_hData = 0;
    char* m_szOid = nullptr;  // owned
};

// One callback registration: a C callback, or else the control whose events
// fire, for one data or table-entry handle.
class QV_EXPORT CSnmpCallback {
public:
    SnmpAgentCallbackFn m_pfnCallback = nullptr;
    DWORD m_hData = 0;
    CVDFrameworkXCtrl* m_pControl = nullptr;
};

// One trap binding: the OID text of an object and the agent connection
// that was current when it was bound.
class QV_EXPORT CTrapDescriptor {
public:
    CTrapDescriptor() = default;
    virtual ~CTrapDescriptor() = default;
    CTrapDescriptor(const CTrapDescriptor&) = default;
    CTrapDescriptor& operator=(const CTrapDescriptor&) = default;

    CString m_strOid;
    AgentHandle m_hOwner = 0;
};

class CSnmpTable;

// One row known to this process. A row with both handles reaches its cells
// by handle; one the server refused (it had the row already) has none and
// reaches them through the cell's OID text.
class QV_EXPORT CTableEntryInstance {
public:
    explicit CTableEntryInstance(CSnmpTable* table = nullptr);
    ~CTableEntryInstance();
    // Copies own their index text; the copy belongs to the same table.
    CTableEntryInstance(const CTableEntryInstance& other);
    CTableEntryInstance& operator=(const CTableEntryInstance& other);

    // Adds the row to the server (disabled) and enables it. TRUE also when
    // the server refused the row (the record then has no handles); FALSE
    // when it could not be enabled (Error event).
    int AddToAgent(smiOID entry, smiOID index);
    // A cell by column, with CSnmpAgent's VARIANT conversion; failures of
    // the client library fire the Error event on m_pParent.
    int SetValue(unsigned long column, const VARIANT& value);
    int GetValue(unsigned long column, VARIANT* value);

    TableEntryHandle m_hEntry = 0;
    TableEntryInstanceHandle m_hInstance = 0;
    char* m_szIndex = nullptr;  // owned
    CSnmpTable* m_pTable;

    static AgentHandle m_hAgent;
    static SubtreeHandle m_hSubtree;
    static CVDFrameworkXCtrl* m_pParent;

private:
    DataHandle CellHandle(unsigned long column);
};

// One record per table-entry OID text that was used: the rows of it known
// to this process, in the order they were added.
class QV_EXPORT CSnmpTable {
public:
    CSnmpTable() = default;
    ~CSnmpTable();
    // Copies own their text and rows (the copied rows point at the copy).
    CSnmpTable(const CSnmpTable& other);
    CSnmpTable& operator=(const CSnmpTable& other);

    // Adds and enables a row; FALSE when a text does not parse or the row
    // could not be enabled.
    int AddToAgent(const char* entryOid, const char* indexOid);
    // A cell of the row with that index text; a row without a record is
    // added first (also for reading).
    int SetValue(const char* indexOid, unsigned long column, const VARIANT& value);
    int GetValue(const char* indexOid, unsigned long column, VARIANT* value);
    // Deletes a row that has handles; the record goes whatever the server
    // answers. FALSE without such a record.
    int DeleteTableEntry(const char* indexOid);
    // Forgets every row record; nothing is sent to the server. TRUE.
    int ClearTable();

    std::vector<CTableEntryInstance*> m_Instances;  // owned
    TableEntryHandle m_hEntry = 0;
    char* m_szOid = nullptr;  // owned

    static AgentHandle m_hAgent;
    static SubtreeHandle m_hSubtree;
    static CVDFrameworkXCtrl* m_pParent;

private:
    CTableEntryInstance* Find(const char* indexOid) const;
    CTableEntryInstance* FindOrAdd(const char* indexOid);
    void CopyFrom(const CSnmpTable& other);
};

class QV_EXPORT CSnmpAgent {
public:
    // While no connection exists, the class-wide handles are set to 0.
    explicit CSnmpAgent(CVDFrameworkXCtrl* parent = nullptr);
    // Frees the OID cache, drops this object's bindings and ends the
    // process's connection (Cleanup).
    virtual ~CSnmpAgent();
    // One connection per process: a copy's destructor would end it.
    CSnmpAgent(const CSnmpAgent&) = delete;
    CSnmpAgent& operator=(const CSnmpAgent&) = delete;

    // Makes the hidden window, starts WinSNMP and opens a session, loads
    // the MIB module `module` (mibkit identity), starts the client library,
    // connects as `name` and opens the subtree rooted at `subtree`. Each
    // step writes its trace line first; a failure from WinSNMP's start on
    // ends with "\nForced exit" and FALSE, leaving the earlier steps for
    // Cleanup. A subtree the server refuses (handle 0) fails the start with
    // the client library's error and the Error event; the connection stays.
    // A second Startup without Cleanup fails at the window
    // ("Can not allocate a window handle.").
    int Startup(const CString& subtree, const CString& module, CVDFrameworkXCtrl* parent, const char* name);
    // Releases the subtree, disconnects, cleans up the client library,
    // unloads the module Startup loaded, drops the callback registrations,
    // closes the session, ends WinSNMP and destroys the window. Every step
    // runs whatever the previous gave; TRUE. Inside a callback: nothing,
    // FALSE.
    int Cleanup();

    // The data handle of an OID text (cached: asked of the server once per
    // text), or else the table-entry handle when the OID names a table
    // entry (asked each time). 0 when the text does not parse (quietly) or
    // the server knows neither (Error event).
    DataHandle GetDataHandle(const char* oid);
    // The cell handle of column `column` of row `instance` of the entry
    // `entryOid`; 0 with the Error event when the server refuses.
    DataHandle GetTableDataHandle(const char* entryOid, TableEntryInstanceHandle instance, long column);

    // Values. The object's syntax comes from its current value. FALSE for a
    // type or form the syntax cannot take, with nothing written.
    //   VARIANT form: VT_I2, VT_I4, VT_BSTR, arrays of VT_UI1 (0x2011) and of
    //   VT_I4 (0x2003).
    int SetValue(DataHandle handle, const VARIANT& value);
    int SetValue(const char* oid, const VARIANT& value);
    //   Text: OCTET STRING its bytes, OBJECT IDENTIFIER dotted text,
    //   IpAddress four numbers 0 to 255.
    int SetValue(const char* oid, const CString& text);
    //   Number: INTEGER, Counter32, Gauge32, TimeTicks, UInteger32.
    int SetValue(const char* oid, int number);
    //   Bytes: BITS and OCTET STRING as they are, OBJECT IDENTIFIER four
    //   bytes (least significant first) per sub-identifier, IpAddress
    //   exactly four.
    int SetValue(const char* oid, const BYTE* bytes, int length);
    // Fills *value (cleared first; it must be initialized): VT_I4 for the
    // number syntaxes, an array of VT_UI1 for the octet syntaxes, of VT_I4
    // for an OID, VT_EMPTY for the rest. The array belongs to the caller.
    int GetValue(DataHandle handle, VARIANT* value);
    int GetValue(const char* oid, VARIANT* value);

    // Registers `callback` (or, without one, the events of `control`) for
    // the handle, replacing an earlier registration of the same handle,
    // and subscribes to `flags` with cookie 0.
    int RegisterCallback(DWORD handle, DWORD flags, SnmpAgentCallbackFn callback, CVDFrameworkXCtrl* control);
    // Subscribes only.
    int RegisterCallback(DWORD handle, DWORD flags);
    // The client library's callback. Routes to the registration of `data`,
    // else the first one; 0 without any, or when it names a control that
    // ForgetControl stopped. C callbacks answer for themselves; events
    // answer 1.
    static LONG AgentCallback(AgentHandle agent, TableEntryInstanceHandle instance, DWORD data, UINT message,
                              DWORD flag, DWORD cookie);

    // The module identity of served subtree `index` (0 takes the snapshot,
    // 1 to n read them) and its handle; "" and 0 past the end.
    CString EnumSubtree(long index, SubtreeHandle* subtree);
    // The name of connected client `index`, its numbers and file name;
    // "", zeros and "" past the end. Null pointers are skipped.
    CString EnumClients(long index, long* clientId, long* client, long* process, long* processId, long* thread,
                        long* threadId, long* registered, CString& fileName);
    // The description of the client library's last result code, always
    // terminated within `length` bytes; TRUE.
    int GetLastError(long unused, char* buffer, int length);

    // Traps. Bindings count for the connection current when they were made.
    int SetBinding(const char* oid);
    int ResetBinding();
    // An SNMPv1 trap (enterprise, generic 6, specific 1, the bound objects'
    // current values) to `manager` with `community` (null: the setting
    // "Trap Community", default "zarden"); `type` has no effect. TRUE when
    // WinSNMP took it for sending.
    int SendTrap(const char* manager, const char* community, const char* enterprise, int type);
    // A fixed sample trap on a session of its own; TRUE when it was sent.
    int test(const char* destination, const char* source);

    // Tables. The record of an entry OID text, made (and, with `add`, its
    // first row added) when there is none; never null.
    CSnmpTable* GetTableEntryHandle(const char* entryOid, const char* indexOid, int add);
    int SetTableValue(const char* entryOid, const char* indexOid, unsigned long column, const VARIANT& value);
    int GetTableValue(const char* entryOid, const char* indexOid, unsigned long column, VARIANT* value);
    // FALSE without a record of the table or of a row with handles.
    int DeleteTableEntry(const char* entryOid, const char* indexOid);
    // Mirrors the server's rows: index 0 takes the snapshot and forgets the
    // table's rows, 1 to n append row n and answer its index text; "" past
    // the end (no event) and on failures (Error event).
    CString EnumTableEntry(const char* entryOid, long index);

    // The control whose Error events this object fires.
    CVDFrameworkXCtrl* Control() const { return m_pControl; }
    // Stops every event to `control`: the callback registrations naming it
    // deliver nothing from now on, an event already firing on it on
    // another thread is waited for (one firing on the calling thread is
    // not), then the table classes' statics that name it and this object's
    // link to it are cleared. The control's destructor calls it first.
    void ForgetControl(CVDFrameworkXCtrl* control);

    // Trace "\n<ERROR> <description>" of the client library's last code and,
    // when `event`, the Error event on `control`.
    static void ReportClientError(bool event, CVDFrameworkXCtrl* control);

    static AgentHandle m_hAgent;
    static SubtreeHandle m_hSubtree;

protected:
    static LRESULT notificationSnmpWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
    BOOL allocateNotificationHandle();
    BOOL freeNotificationHandle();

    static void FireError(CVDFrameworkXCtrl* control, DWORD code, const char* text);

private:
    // The steps of Startup, in order; each traces and reports its own failure.
    bool StartSnmp();
    bool LoadModule(const CString& module);
    bool ConnectAgent(const char* name);
    bool OpenServedSubtree(const CString& subtree);

    CVDFrameworkXCtrl* m_pControl;
    HSNMP_SESSION m_hSession = 0;
    std::vector<CTrapDescriptor*> m_Bindings;
};
