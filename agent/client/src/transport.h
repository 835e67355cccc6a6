// The client's end of the command window: one method per server command
// that packs its request record (CommandClient), and the transport that
// runs the round trips under the named mutex and takes the server's
// callbacks on its own worker thread (WindowTransport).
#pragma once

#include <win32/windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <windowcodec.h>
#include <dllsupport/filemapping.h>
#include <dllsupport/workerthread.h>
#include <locks/mutex.h>

#include "vendracli.h"


// Bounds of the client's waits, in milliseconds, under HKEY_LOCAL_MACHINE
// (REG_DWORD or decimal text): the wait for a command's reply, and the wait
// for the mutex (which a server thread holds for a whole SNMP request).
inline constexpr char CLIENT_SETTINGS_KEY[] = "Software\\Quorvix\\QV-Vendra\\CurrentVersion";
inline constexpr char COMMAND_TIMEOUT_VALUE[] = "Command Timeout";
inline constexpr char LOCK_TIMEOUT_VALUE[] = "Lock Timeout";
inline constexpr DWORD DEFAULT_COMMAND_TIMEOUT_MS = 10000;
inline constexpr DWORD DEFAULT_LOCK_TIMEOUT_MS = 60000;
inline constexpr DWORD MIN_TIMEOUT_MS = 10;
inline constexpr DWORD MAX_TIMEOUT_MS = 600000;
DWORD ReadClientTimeout(const char* value, DWORD fallback);

// True on the worker thread while it delivers a callback.
bool DeliveringCallback();

class CommandClient : public ChannelThread {
public:
    ~CommandClient() override;

    // One round trip: the record goes out and the reply comes back over it.
    // Answers the server's result word; `code` gets the result code.
    virtual uint32_t SendCommand(uint32_t command, void* record, uint32_t length, uint32_t& code);
    // A request the server sent to this client.
    virtual uint32_t DispatchRequest(uint32_t command, void* record, uint32_t argument, uint32_t& code);
    virtual uint32_t DeliverCallback(const CallbackRecord& record, uint32_t& code);

    AgentHandle ConnectAgent(LPCSTR name, HWND window, UINT message, WsvdCallback callback, uint32_t& code);
    uint32_t DisconnectAgent(AgentHandle agent, uint32_t& code);
    SubtreeHandle OpenSubtree(AgentHandle agent, const smiOID* root, uint32_t& code);
    uint32_t ReleaseSubtree(AgentHandle agent, SubtreeHandle subtree, uint32_t& code);
    DataHandle GetDataHandle(AgentHandle agent, SubtreeHandle subtree, const smiOID* oid, uint32_t& code);
    TableEntryHandle GetTableEntryHandle(AgentHandle agent, const smiOID* entry, uint32_t& code);
    TableEntryInstanceHandle GetTableEntryInstanceHandle(AgentHandle agent, TableEntryHandle table,
                                                         const smiOID* instance, uint32_t& code);
    DataHandle GetTableDataHandle(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table, DWORD column,
                                  TableEntryInstanceHandle row, uint32_t& code);
    uint32_t SetDataOptions(AgentHandle agent, SubtreeHandle subtree, DWORD target, DWORD mask, DWORD cookie,
                            uint32_t& code);
    uint32_t GetDataOptions(AgentHandle agent, SubtreeHandle subtree, DataHandle data, DWORD* mask, DWORD* cookie,
                            uint32_t& code);
    uint32_t SetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, const smiVALUE* value,
                     uint32_t& code);
    // `oid` null: WsvdGetData; otherwise WsvdGetDataEx (subtree 0).
    uint32_t GetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, smiOID* oid, smiVALUE* value,
                     uint32_t& code);
    TableEntryHandle AddTableEntry(AgentHandle agent, SubtreeHandle subtree, DWORD options, const smiOID* entry,
                                   const smiOID* instance, TableEntryInstanceHandle* row, uint32_t& code);
    uint32_t DeleteTableEntry(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                              TableEntryInstanceHandle row, uint32_t& code);
    uint32_t SetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                  TableEntryInstanceHandle row, DWORD options, uint32_t& code);
    uint32_t GetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                  TableEntryInstanceHandle row, DWORD* options, uint32_t& code);
    uint32_t EnumClient(AgentHandle agent, DWORD index, ClientInformation* info, uint32_t& code);
    uint32_t GetClientInformation(AgentHandle agent, ClientSessionHandle client, ClientInformation* info,
                                  uint32_t& code);
    uint32_t EnumTableEntryInstance(AgentHandle agent, DWORD index, TableEntryHandle table,
                                    TableEntryInstanceInfo* info, uint32_t& code);
    uint32_t EnumSubtree(AgentHandle agent, DWORD index, LPSTR buffer, DWORD length, SubtreeHandle* subtree,
                         uint32_t& code);

protected:
    // What the application gave at connect time, by the handle it got.
    struct Registration {
        uint32_t window = 0;
        uint32_t message = 0;
        uint32_t token = 0;
        WsvdCallback callback = nullptr;
    };
    bool FindRegistration(AgentHandle agent, Registration& out);
    // Runs on the commanding thread once a round trip's reply is in
    // `record`, before the window is given to anybody else. A new handle is
    // recorded here: the server lists the client as it answers the connect
    // and may call it back as soon as the window is free.
    void TakeReply(uint32_t command, const void* record, uint32_t result);

    // Built by the client, sent to the server for the private event.
    virtual std::string PrivateEventName() const { return {}; }

private:
    // A connect on its way, by the address of its request record.
    struct Connecting {
        Registration registration;
        bool recorded = false;
    };

    // A leaf: taken by the commanding threads and the worker thread, and
    // never held while a command or a callback runs.
    qv::Mutex registrationsLock_;
    std::map<AgentHandle, Registration> registrations_ GUARDED_BY(registrationsLock_);
    std::map<const void*, Connecting> connecting_ GUARDED_BY(registrationsLock_);
    uint32_t lastToken_ GUARDED_BY(registrationsLock_) = 0;
};

class WindowTransport : public CommandClient {
public:
    WindowTransport();
    ~WindowTransport() override;

    // Starts the worker thread and opens the server's objects; 1 when the
    // window is usable.
    int OpenChannel();
    int Start() override { return OpenChannel(); }
    uint32_t SendCommand(uint32_t command, void* record, uint32_t length, uint32_t& code) override;
    // The worker thread's handler of the private event.
    int OnSignalled(HANDLE* signalled) override;
    void OnCallbackRequest();

    const std::string& EventName() const { return eventName_; }
    uint32_t Number() const { return number_; }
    // After a reply that never came the window's state is unknown: nothing
    // more is sent through this transport.
    bool Broken() const { return broken_.load(); }

protected:
    std::string PrivateEventName() const override { return eventName_; }

private:
    void Close();
    // A header that another process overwrote is repaired by the server;
    // false when it is still not the server's after the command bound.
    bool WaitForValidHeader() const;
    uint32_t RoundTrip(uint32_t command, void* record, uint32_t length, uint32_t& code);

    uint32_t number_;
    std::string eventName_;
    SECURITY_DESCRIPTOR eventDescriptor_{};
    HANDLE mutex_ = nullptr;
    HANDLE notificationEvent_ = nullptr;
    HANDLE responseEvent_ = nullptr;
    HANDLE callbackResponseEvent_ = nullptr;
    HANDLE privateEvent_ = nullptr;
    FileMapping mapping_;
    CommandWindow* window_ = nullptr;
    DWORD commandTimeout_ = DEFAULT_COMMAND_TIMEOUT_MS;
    DWORD lockTimeout_ = DEFAULT_LOCK_TIMEOUT_MS;
    std::atomic<bool> broken_{false};
    // The thread delivering a callback and the round it answers.
    std::atomic<DWORD> deliveringThread_{0};
    uint32_t round_ = 0;
};
