// The process-wide object behind the Wsvd exports: the started flag and the
// transport, one method per export that reaches the server.
#pragma once

#include <atomic>
#include <cstdint>

#include "transport.h"

// A thread's last result code, kept in its thread-local-storage slot.
struct ErrorSlot {
    uint32_t code = 0;
};

class ClientApi {
public:
    ClientApi() = default;
    ~ClientApi();
    // Copying is deleted so that the transport pointer and the started flag are held by a single
    // object.
    ClientApi(const ClientApi&) = delete;
    ClientApi& operator=(const ClientApi&) = delete;

    int Startup(uint32_t& code);
    int Cleanup(uint32_t& code);
    AgentHandle ConnectAgent(LPCSTR name, HWND window, UINT message, WsvdCallback callback, uint32_t& code);
    int DisconnectAgent(AgentHandle agent, uint32_t& code);
    SubtreeHandle OpenSubtree(AgentHandle agent, const smiOID* root, uint32_t& code);
    int ReleaseSubtree(AgentHandle agent, SubtreeHandle subtree, uint32_t& code);
    DataHandle GetDataHandle(AgentHandle agent, SubtreeHandle subtree, const smiOID* oid, uint32_t& code);
    DataHandle GetTableDataHandle(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table, DWORD column,
                                  TableEntryInstanceHandle row, uint32_t& code);
    TableEntryHandle GetTableEntryHandle(AgentHandle agent, const smiOID* entry, uint32_t& code);
    TableEntryInstanceHandle GetTableEntryInstanceHandle(AgentHandle agent, TableEntryHandle table,
                                                         const smiOID* instance, uint32_t& code);
    int SetDataOptions(AgentHandle agent, SubtreeHandle subtree, DWORD target, DWORD mask, DWORD cookie,
                       uint32_t& code);
    int GetDataOptions(AgentHandle agent, SubtreeHandle subtree, DataHandle data, DWORD* mask, DWORD* cookie,
                       uint32_t& code);
    int SetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, const smiVALUE* value, uint32_t& code);
    int GetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, smiVALUE* value, uint32_t& code);
    // Unlike GetData it takes no subtree handle, and it has an OID out parameter beside the value.
    int GetDataEx(AgentHandle agent, DataHandle data, smiOID* oid, smiVALUE* value, uint32_t& code);
    TableEntryHandle AddTableEntry(AgentHandle agent, SubtreeHandle subtree, DWORD options, const smiOID* entry,
                                   const smiOID* instance, TableEntryInstanceHandle* row, uint32_t& code);
    int DeleteTableEntry(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                         TableEntryInstanceHandle row, uint32_t& code);
    int SetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                             TableEntryInstanceHandle row, DWORD options, uint32_t& code);
    int GetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                             TableEntryInstanceHandle row, DWORD* options, uint32_t& code);
    int EnumClient(AgentHandle agent, DWORD index, ClientInformation* info, uint32_t& code);
    int GetClientInformation(AgentHandle agent, ClientSessionHandle client, ClientInformation* info,
                             uint32_t& code);
    int EnumTableEntryInstance(AgentHandle agent, DWORD index, TableEntryHandle table, TableEntryInstanceInfo* info,
                               uint32_t& code);
    int EnumSubtree(AgentHandle agent, DWORD index, LPSTR buffer, DWORD length, SubtreeHandle* subtree,
                    uint32_t& code);
    int GetVendorInfo(VendorInfo* info, uint32_t& code);
    int FreeDescriptor(DWORD syntax, void* descriptor, uint32_t& code);

    // Reads the atomic flag without taking any lock, so any thread may call it, including one
    // inside a callback.
    bool Started() const { return started_.load(); }
    // Forgets the transport without stopping it (process exit only).
    WindowTransport* AbandonTransport() {
        started_.store(false);
        return transport_.exchange(nullptr);
    }

private:
    // The started transport, or null with 301.
    WindowTransport* Channel(uint32_t& code);

    // Atomic so that Started() and AbandonTransport() can run on threads other than the one that
    // started the client.
    std::atomic<bool> started_{false};
    // A plain bool, unlike started_ and transport_, so concurrent access to it is not synchronized
    // by the type itself.
    bool snmpStarted_ = false;
    // Read without the API lock by commands sent from inside a callback.
    std::atomic<WindowTransport*> transport_{nullptr};
};
