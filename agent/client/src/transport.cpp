// Request records of the client commands, the round trips through the
// command window, and the delivery of the server's callbacks.
#include "transport.h"

#include <cxxabi.h>
#include <registry/keyutil.h>
#include <registry/winreg.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

// True only for the span of a DeliveryMark on this thread, that is, while this thread runs an
// application callback.
thread_local bool t_delivering = false;
// Each WindowTransport takes the next value by pre-increment, so the first transport gets 1, not
// 0.
std::atomic<uint32_t> g_transportNumbers{0};


// Keeps only the low 32 bits of the handle so that it fits a request field. GetCurrentProcess and
// GetCurrentThread return pseudo-handles, which have meaning only inside the calling process.
uint32_t Word(HANDLE h) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h)); }

uint32_t PackOid(const smiOID* oid, InlineOid& out) {
    // A null OID is rejected here, before PackRequestOid could dereference it.
    if (!oid) return RC_BAD_OID;
    return PackRequestOid(*oid, out);
}

// A block of its own even for no data, so that the caller can give it back.
void* Copy(const void* data, size_t bytes) {
    // malloc(0) may return null, so at least one byte is asked for. That way null means only
    // out-of-memory: an empty OID with len 0 still gets a 1-byte block, and the caller's null
    // check does not misread it as failure.
    void* p = std::malloc(bytes ? bytes : 1);
    if (p && bytes) std::memcpy(p, data, bytes);
    return p;
}

// Like strncpy: at most `length` bytes, zero-filled after a shorter text.
void BoundedCopy(char* buffer, size_t length, std::string_view text) {
    // Worked example: with "abc" and length 5, three bytes are copied and two zeros follow. With
    // an 8-byte text and length 5, five bytes are copied and no terminator is written.
    const size_t n = text.size() < length ? text.size() : length;
    std::memcpy(buffer, text.data(), n);
    if (n < length) std::memset(buffer + n, 0, length - n);
}

// Sets the transport's shared delivering-thread id and this thread's flag together. The destructor
// clears both even when dispatch leaves by an exception.
struct DeliveryMark {
    std::atomic<DWORD>& thread;
    explicit DeliveryMark(std::atomic<DWORD>& t) : thread(t) {
        thread.store(GetCurrentThreadId());
        t_delivering = true;
    }
    ~DeliveryMark() {
        t_delivering = false;
        thread.store(0);
    }
};

}  // namespace

bool DeliveringCallback() { return t_delivering; }

// Reads a named value under the client settings key in HKEY_LOCAL_MACHINE. It passes the
// MIN_TIMEOUT_MS and MAX_TIMEOUT_MS bounds and the caller's fallback to ReadNumber.
DWORD ReadClientTimeout(const char* value, DWORD fallback) {
    return qvregistry::ReadNumber(HKEY_LOCAL_MACHINE, CLIENT_SETTINGS_KEY, value, MIN_TIMEOUT_MS, MAX_TIMEOUT_MS,
                                  fallback);
}

// ---------------------------------------------------------------------------
// CommandClient

CommandClient::~CommandClient() { Stop(); }

// The base class has no channel: it always returns 0 with RC_NOT_IMPLEMENTED. WindowTransport
// supplies its own SendCommand.
uint32_t CommandClient::SendCommand(uint32_t, void*, uint32_t, uint32_t& code) {
    code = RC_NOT_IMPLEMENTED;
    return 0;
}

uint32_t CommandClient::DispatchRequest(uint32_t command, void* record, uint32_t argument, uint32_t& code) {
    (void)argument;
    // Only callback requests that carry a record are accepted; argument is not used.
    if (command != CW_CALLBACK || !record) {
        code = RC_BAD_COMMAND;
        return 0;
    }
    return DeliverCallback(*static_cast<const CallbackRecord*>(record), code);
}

bool CommandClient::FindRegistration(AgentHandle agent, Registration& out) {
    // Copies the registration out under the lock, so the application's callback later runs without
    // registrationsLock_ held.
    qv::MutexLock lk(registrationsLock_);
    auto it = registrations_.find(agent);
    if (it == registrations_.end()) return false;
    out = it->second;
    return true;
}

void CommandClient::TakeReply(uint32_t command, const void* record, uint32_t result) {
    // Acts only on a successful connect reply whose agent is nonzero. It is called right after the
    // round trip, so the registration exists before ConnectAgent gets control back.
    if (command != CW_CONNECT_AGENT || !result) return;
    const AgentHandle agent = static_cast<const ConnectAgentRequest*>(record)->agent;
    if (agent == 0) return;
    qv::MutexLock lk(registrationsLock_);
    // The key is the address of ConnectAgent's stack record, which stays alive until ConnectAgent
    // erases this entry.
    auto it = connecting_.find(record);
    if (it == connecting_.end()) return;
    // Inserting into registrations_ may allocate. On bad_alloc, recorded stays false, and
    // ConnectAgent treats that as its cue to disconnect.
    try {
        registrations_[agent] = it->second.registration;
        it->second.recorded = true;
    } catch (const std::bad_alloc&) {
        // Left unrecorded: the connecting thread takes the connection back.
    }
}

uint32_t CommandClient::DeliverCallback(const CallbackRecord& record, uint32_t& code) {
    // The application's own choices decide where the callback goes; the
    // record only names the connection.
    Registration reg;
    if (!FindRegistration(record.agent, reg)) {
        code = RC_CALLBACK_NO_TARGET;
        return 0;
    }
    try {
        // System events go to the registered window when there is one, with the cookie as wParam
        // and the data as lParam. Every other event, and system events without a window, need a
        // callback.
        if (reg.window && (record.event & EVT_SYSTEM)) {
            PostMessageA(QV_U32_TO_HWND(reg.window), reg.message, record.cookie, static_cast<LPARAM>(record.data));
            return 1;
        }
        if (!reg.callback) {
            code = RC_CALLBACK_NO_TARGET;
            return 0;
        }
        reg.callback(record.agent, record.instance, record.data, reg.message, record.event, record.cookie);
        return 1;
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        code = RC_CALLBACK_EXCEPTION;
        return 0;
    }
}

AgentHandle CommandClient::ConnectAgent(LPCSTR name, HWND window, UINT message, WsvdCallback callback,
                                        uint32_t& code) {
    // Zero-initialized, so agent stays 0 unless the server's reply fills it in.
    ConnectAgentRequest r{};
    r.window = QV_HWND_TO_U32(window);
    r.message = message;
    // A token of 0 means "no callback"; only a connection with a callback draws a token.
    uint32_t token = 0;
    if (callback) {
        qv::MutexLock lk(registrationsLock_);
        token = ++lastToken_;
        // When the counter wraps, 0xFFFFFFFF + 1 gives 0, which is taken again so the token
        // becomes 1.
        if (token == 0) token = ++lastToken_;
    }
    r.callbackToken = token;
    SetPrivateEventName(r, PrivateEventName());
    r.processHandle = Word(GetCurrentProcess());
    r.processId = GetCurrentProcessId();
    r.threadHandle = Word(GetCurrentThread());
    r.threadId = GetCurrentThreadId();
    SetText(r.clientName, name ? std::string_view(name) : std::string_view());
    // One byte more than GetModuleFileNameA may write, and zero-filled, so the path stays
    // terminated even when it is truncated.
    char path[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    SetText(r.exePath, path);
    try {
        qv::MutexLock lk(registrationsLock_);
        // Registered before the command is sent, because TakeReply looks this entry up during
        // SendCommand.
        connecting_[&r] = Connecting{Registration{r.window, r.message, token, callback}};
    } catch (const std::bad_alloc&) {
        code = RC_NO_MEMORY;
        return 0;
    }
    const uint32_t result = SendCommand(CW_CONNECT_AGENT, &r, sizeof r, code);
    bool recorded = false;
    {
        qv::MutexLock lk(registrationsLock_);
        const auto it = connecting_.find(&r);
        // The entry inserted above is still present: only this function erases from connecting_.
        // It is removed whatever the outcome.
        recorded = it->second.recorded;
        connecting_.erase(it);
    }
    if (!result || r.agent == 0) return 0;
    // With a nonzero agent and a nonzero result, recorded can only be false when TakeReply hit
    // bad_alloc; hence RC_NO_MEMORY. The disconnect's own code is discarded.
    if (!recorded) {
        // The server knows the client, but its callbacks could not be
        // delivered: take the connection back.
        AgentRequest d{r.agent};
        uint32_t ignored = 0;
        SendCommand(CW_DISCONNECT_AGENT, &d, sizeof d, ignored);
        code = RC_NO_MEMORY;
        return 0;
    }
    return r.agent;
}

uint32_t CommandClient::DisconnectAgent(AgentHandle agent, uint32_t& code) {
    AgentRequest r{agent};
    const uint32_t result = SendCommand(CW_DISCONNECT_AGENT, &r, sizeof r, code);
    // The registration is dropped only when the server accepted the disconnect. If it did not,
    // callbacks for that agent are still delivered.
    if (result) {
        qv::MutexLock lk(registrationsLock_);
        registrations_.erase(agent);
    }
    return result;
}

SubtreeHandle CommandClient::OpenSubtree(AgentHandle agent, const smiOID* root, uint32_t& code) {
    OpenSubtreeRequest r{};
    r.agent = agent;
    // On success the code is RC_SUCCESS here, and SendCommand then overwrites it with the server's
    // code.
    if ((code = PackOid(root, r.root)) != RC_SUCCESS) return 0;
    if (!SendCommand(CW_OPEN_SUBTREE, &r, sizeof r, code)) return 0;
    return r.subtree;
}

uint32_t CommandClient::ReleaseSubtree(AgentHandle agent, SubtreeHandle subtree, uint32_t& code) {
    ReleaseSubtreeRequest r{agent, subtree};
    return SendCommand(CW_RELEASE_SUBTREE, &r, sizeof r, code);
}

DataHandle CommandClient::GetDataHandle(AgentHandle agent, SubtreeHandle subtree, const smiOID* oid,
                                        uint32_t& code) {
    GetDataHandleRequest r{};
    r.agent = agent;
    r.subtree = subtree;
    if ((code = PackOid(oid, r.oid)) != RC_SUCCESS) return 0;
    if (!SendCommand(CW_GET_DATA_HANDLE, &r, sizeof r, code)) return 0;
    return r.data;
}

TableEntryHandle CommandClient::GetTableEntryHandle(AgentHandle agent, const smiOID* entry, uint32_t& code) {
    GetTableEntryHandleRequest r{};
    r.agent = agent;
    if ((code = PackOid(entry, r.entryOid)) != RC_SUCCESS) return 0;
    if (!SendCommand(CW_GET_TABLE_ENTRY_HANDLE, &r, sizeof r, code)) return 0;
    return r.tableEntry;
}

TableEntryInstanceHandle CommandClient::GetTableEntryInstanceHandle(AgentHandle agent, TableEntryHandle table,
                                                                    const smiOID* instance, uint32_t& code) {
    GetTableEntryInstanceHandleRequest r{};
    r.agent = agent;
    r.tableEntry = table;
    if ((code = PackOid(instance, r.instanceOid)) != RC_SUCCESS) return 0;
    if (!SendCommand(CW_GET_TABLE_ENTRY_INSTANCE_HANDLE, &r, sizeof r, code)) return 0;
    return r.instance;
}

DataHandle CommandClient::GetTableDataHandle(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                             DWORD column, TableEntryInstanceHandle row, uint32_t& code) {
    GetTableDataHandleRequest r{};
    r.agent = agent;
    r.subtree = subtree;
    r.tableEntry = table;
    r.instance = row;
    r.column = column;
    // No OID to pack: the table, row and column handles identify the cell.
    if (!SendCommand(CW_GET_TABLE_DATA_HANDLE, &r, sizeof r, code)) return 0;
    return r.data;
}

uint32_t CommandClient::SetDataOptions(AgentHandle agent, SubtreeHandle subtree, DWORD target, DWORD mask,
                                       DWORD cookie, uint32_t& code) {
    // For a set, target is passed in the request's data-handle position.
    DataOptionsRequest r{agent, subtree, target, mask, cookie};
    return SendCommand(CW_SET_DATA_OPTIONS, &r, sizeof r, code);
}

uint32_t CommandClient::GetDataOptions(AgentHandle agent, SubtreeHandle subtree, DataHandle data, DWORD* mask,
                                       DWORD* cookie, uint32_t& code) {
    // Mask and cookie go out as zero; the server fills them, and they are copied out only on
    // success and only to non-null pointers.
    DataOptionsRequest r{agent, subtree, data, 0, 0};
    const uint32_t result = SendCommand(CW_GET_DATA_OPTIONS, &r, sizeof r, code);
    if (result) {
        if (mask) *mask = r.eventMask;
        if (cookie) *cookie = r.cookie;
    }
    return result;
}

uint32_t CommandClient::SetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, const smiVALUE* value,
                                uint32_t& code) {
    SetDataRequest r{};
    r.agent = agent;
    r.subtree = subtree;
    r.data = data;
    // A null value is rejected before PackValue would dereference it.
    if (!value) {
        code = RC_BAD_DATA_OBJECT;
        return 0;
    }
    if ((code = PackValue(*value, r.value)) != RC_SUCCESS) return 0;
    return SendCommand(CW_SET_DATA, &r, sizeof r, code);
}

uint32_t CommandClient::GetData(AgentHandle agent, SubtreeHandle subtree, DataHandle data, smiOID* oid,
                                smiVALUE* value, uint32_t& code) {
    if (!value) {
        code = RC_BAD_DATA_OBJECT;
        return 0;
    }
    // The reply is large; keep it off the stack of the application's thread.
    auto r = std::unique_ptr<GetDataRequest>(new (std::nothrow) GetDataRequest{});
    if (!r) {
        code = RC_NO_MEMORY;
        return 0;
    }
    r->agent = agent;
    r->subtree = subtree;
    r->data = data;
    // Asks the server for the instance OID only when the caller passed somewhere to put it.
    r->wantOid = oid ? 1 : 0;
    if (!SendCommand(CW_GET_DATA, r.get(), sizeof *r, code)) return 0;

    if (oid) {
        // Cleared first, so a failure below leaves the caller an empty OID rather than a pointer
        // into the record that is about to be freed.
        oid->len = 0;
        oid->ptr = nullptr;
        smiOID view{};
        if ((code = ViewReplyOid(r->instanceOid, view)) != RC_SUCCESS) return 0;
        // The view points into *r, which is freed on return, so the sub-ids are copied to a malloc
        // block. For example, len 7 gives 28 bytes.
        auto* ids = static_cast<smiUINT32*>(Copy(view.ptr, size_t{view.len} * sizeof(smiUINT32)));
        if (!ids) {
            code = RC_NO_MEMORY;
            return 0;
        }
        oid->len = view.len;
        oid->ptr = ids;
    }

    smiVALUE view{};
    const uint32_t viewed = ViewValue(r->value, view);
    *value = view;
    if (viewed != RC_SUCCESS) {
        code = viewed;
        value->value.string.ptr = nullptr;
        return 0;
    }
    // Only octet syntaxes and OIDs carry pointers; numeric values are already complete in the copy
    // above.
    if (QvSnmpSyntaxHoldsOctets(view.syntax) || view.syntax == SNMP_SYNTAX_OID) {
        const bool isOid = view.syntax == SNMP_SYNTAX_OID;
        // For example, an OID of 9 sub-ids needs 36 bytes. An empty octet string still gets a
        // 1-byte block from Copy.
        const size_t bytes = isOid ? size_t{view.value.oid.len} * sizeof(smiUINT32) : view.value.string.len;
        void* copy = Copy(isOid ? static_cast<const void*>(view.value.oid.ptr) : view.value.string.ptr, bytes);
        if (!copy) {
            code = RC_NO_MEMORY;
            value->value.string.ptr = nullptr;
            return 0;
        }
        if (isOid)
            value->value.oid.ptr = static_cast<smiUINT32*>(copy);
        else
            value->value.string.ptr = static_cast<smiBYTE*>(copy);
    }
    return 1;
}

TableEntryHandle CommandClient::AddTableEntry(AgentHandle agent, SubtreeHandle subtree, DWORD options,
                                              const smiOID* entry, const smiOID* instance,
                                              TableEntryInstanceHandle* row, uint32_t& code) {
    AddTableEntryRequest r{};
    r.agent = agent;
    r.subtree = subtree;
    r.options = options;
    // Both OIDs are packed first, so a null entry or instance is rejected before the length check
    // below dereferences them.
    if ((code = PackOid(entry, r.entryOid)) != RC_SUCCESS) return 0;
    if ((code = PackOid(instance, r.instanceOid)) != RC_SUCCESS) return 0;
    // The column instances' OIDs are entry, column, instance: they must fit.
    if (uint64_t{entry->len} + instance->len > CW_MAX_REQUEST_OID) {
        code = RC_BAD_OID;
        return 0;
    }
    // A zero table handle counts as failure even when the command itself returned nonzero; code
    // keeps what the server set.
    if (!SendCommand(CW_ADD_TABLE_ENTRY, &r, sizeof r, code) || r.tableEntry == 0) return 0;
    if (row) *row = r.instance;
    return r.tableEntry;
}

uint32_t CommandClient::DeleteTableEntry(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                         TableEntryInstanceHandle row, uint32_t& code) {
    DeleteTableEntryRequest r{agent, subtree, table, row};
    return SendCommand(CW_DELETE_TABLE_ENTRY, &r, sizeof r, code);
}

uint32_t CommandClient::SetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                             TableEntryInstanceHandle row, DWORD options, uint32_t& code) {
    TableEntryOptionsRequest r{agent, subtree, table, row, options};
    return SendCommand(CW_SET_TABLE_ENTRY_OPTIONS, &r, sizeof r, code);
}

uint32_t CommandClient::GetTableEntryOptions(AgentHandle agent, SubtreeHandle subtree, TableEntryHandle table,
                                             TableEntryInstanceHandle row, DWORD* options, uint32_t& code) {
    TableEntryOptionsRequest r{agent, subtree, table, row, 0};
    const uint32_t result = SendCommand(CW_GET_TABLE_ENTRY_OPTIONS, &r, sizeof r, code);
    if (result && options) *options = r.options;
    return result;
}

namespace {

// Sends a request that carries the caller's sized record and hands back the
// record the server filled.
template <typename Request, typename Record>
uint32_t ExchangeRecord(CommandClient& client, uint32_t command, Request& r, Record* info, uint32_t& code) {
    // The caller's record goes out as given, so any fields the caller filled reach the server. It
    // is written back only when the command succeeds.
    r.info = *info;
    const uint32_t result = client.SendCommand(command, &r, sizeof r, code);
    if (result) *info = r.info;
    return result;
}

}  // namespace

uint32_t CommandClient::EnumClient(AgentHandle agent, DWORD index, ClientInformation* info, uint32_t& code) {
    ClientInformationRequest r{};
    r.agent = agent;
    r.index = index;
    return ExchangeRecord(*this, CW_ENUM_CLIENT, r, info, code);
}

uint32_t CommandClient::GetClientInformation(AgentHandle agent, ClientSessionHandle client,
                                             ClientInformation* info, uint32_t& code) {
    ClientInformationRequest r{};
    r.agent = agent;
    r.client = client;
    return ExchangeRecord(*this, CW_GET_CLIENT_INFORMATION, r, info, code);
}

uint32_t CommandClient::EnumTableEntryInstance(AgentHandle agent, DWORD index, TableEntryHandle table,
                                               TableEntryInstanceInfo* info, uint32_t& code) {
    EnumTableEntryInstanceRequest r{};
    r.agent = agent;
    r.index = index;
    r.tableEntry = table;
    return ExchangeRecord(*this, CW_ENUM_TABLE_ENTRY_INSTANCE, r, info, code);
}

uint32_t CommandClient::EnumSubtree(AgentHandle agent, DWORD index, LPSTR buffer, DWORD length,
                                    SubtreeHandle* subtree, uint32_t& code) {
    EnumSubtreeRequest r{};
    r.agent = agent;
    r.index = index;
    // Index-based enumeration: each call asks for one subtree by its index.
    const uint32_t result = SendCommand(CW_ENUM_SUBTREE, &r, sizeof r, code);
    if (result) {
        // Through BoundedCopy, a name that fills the whole buffer is not NUL-terminated.
        if (buffer && length) BoundedCopy(buffer, length, TextOf(r.moduleIdentity));
        if (subtree) *subtree = r.subtree;
    }
    return result;
}

// ---------------------------------------------------------------------------
// WindowTransport

WindowTransport::WindowTransport() : number_(++g_transportNumbers) {}

WindowTransport::~WindowTransport() {
    // The worker thread first, so that nothing waits on a handle being closed.
    Stop();
    // Runs after Stop, so the handles and the view go only once the worker thread no longer waits
    // on them.
    Close();
}

void WindowTransport::Close() {
    // Each handle is nulled after closing, so a second Close finds nothing to close.
    for (HANDLE* h : {&mutex_, &notificationEvent_, &responseEvent_, &callbackResponseEvent_, &privateEvent_}) {
        if (*h) CloseHandle(*h);
        *h = nullptr;
    }
    // The view is unmapped before its mapping handle is closed; window_ pointed into that view and
    // is cleared with it.
    if (mapping_.view) UnmapViewOfFile(mapping_.view);
    mapping_.view = nullptr;
    if (mapping_.mapping) CloseHandle(mapping_.mapping);
    mapping_.mapping = nullptr;
    window_ = nullptr;
}

int WindowTransport::OpenChannel() {
    // The worker thread is started first. On any later failure this returns 0 and leaves what was
    // already opened for Close.
    if (!ChannelThread::Start()) return 0;
    commandTimeout_ = ReadClientTimeout(COMMAND_TIMEOUT_VALUE, DEFAULT_COMMAND_TIMEOUT_MS);
    lockTimeout_ = ReadClientTimeout(LOCK_TIMEOUT_VALUE, DEFAULT_LOCK_TIMEOUT_MS);

    // Exactly the rights the protocol needs, nothing more.
    mutex_ = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, CW_MUTEX_NAME);
    if (!mutex_) return 0;
    notificationEvent_ = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_NOTIFICATION_EVENT_NAME);
    if (!notificationEvent_) return 0;
    responseEvent_ = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_RESPONSE_EVENT_NAME);
    if (!responseEvent_) return 0;
    callbackResponseEvent_ = OpenEventA(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, CW_CALLBACK_RESPONSE_EVENT_NAME);
    if (!callbackResponseEvent_) return 0;

    // A name nobody can guess: nobody can have made its event first.
    eventName_ = ::RandomPrivateEventName();
    // An empty name counts as failure to open.
    if (eventName_.empty()) return 0;
    if (!InitializeSecurityDescriptor(&eventDescriptor_, SECURITY_DESCRIPTOR_REVISION) ||
        !QvSetServiceAccess(&eventDescriptor_))
        return 0;
    SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), &eventDescriptor_, FALSE};
    // Cleared first so that GetLastError below reports this CreateEventA call. CreateEventA
    // succeeds on an existing name but sets ERROR_ALREADY_EXISTS.
    SetLastError(ERROR_SUCCESS);
    // A manual-reset event that starts unsignalled; OnCallbackRequest resets it itself.
    privateEvent_ = CreateEventA(&sa, TRUE, FALSE, eventName_.c_str());
    if (!privateEvent_) return 0;
    // Somebody else's object of that name is not ours to wait on.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return 0;

    // Only the server makes the window: a client that made it would own it.
    mapping_.mapping = OpenFileMappingA(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, CW_WINDOW_NAME);
    if (!mapping_.mapping) return 0;
    mapping_.size = CW_WINDOW_SIZE;
    mapping_.view = MapViewOfFile(mapping_.mapping, FILE_MAP_WRITE, 0, 0, CW_WINDOW_SIZE);
    // Only this failure closes its own handle here; the others are left for Close.
    if (!mapping_.view) {
        CloseHandle(mapping_.mapping);
        mapping_.mapping = nullptr;
        return 0;
    }
    window_ = static_cast<CommandWindow*>(mapping_.view);
    // The server may still be writing the header; this polls until it is valid or commandTimeout_
    // runs out.
    if (!WaitForValidHeader()) return 0;

    // Registers the private event with the channel thread, so that its signal leads to
    // OnSignalled.
    return AddWaitHandle(privateEvent_, this) ? 1 : 0;
}

bool WindowTransport::WaitForValidHeader() const {
    const DWORD start = GetTickCount();
    while (!IsValidHeader(window_->header)) {
        // The unsigned subtraction survives the tick counter wrapping. For example, start
        // 0xFFFFFF00 and now 0x00000100 give 0x200, that is 512 ms.
        if (GetTickCount() - start >= commandTimeout_) return false;
        Sleep(5);
    }
    return true;
}

uint32_t WindowTransport::RoundTrip(uint32_t command, void* record, uint32_t length, uint32_t& code) {
    CommandWindowHeader& header = window_->header;
    // The payload is written before the header words and before the notification, so the server
    // finds the whole request once it is signalled.
    std::memcpy(window_->payload, record, length);
    StoreHeaderWord(header.command, command);
    StoreHeaderWord(header.argument, 0);
    StoreHeaderWord(header.resultCode, 0);
    StoreHeaderWord(header.result, 1);
    // A signal left over from an earlier reply must not end this round trip.
    ResetEvent(responseEvent_);
    if (!SetEvent(notificationEvent_)) {
        code = RC_CONNECT_FAILED;
        return 0;
    }
    // Once broken_ is set, SendCommand refuses further commands on this transport.
    if (WaitForSingleObject(responseEvent_, commandTimeout_) != WAIT_OBJECT_0) {
        // The server ended or hangs; a reply that comes later would land in
        // somebody's next round trip.
        broken_.store(true);
        code = RC_CONNECT_FAILED;
        return 0;
    }
    // Reset again so that the next round trip begins with the event unsignalled.
    ResetEvent(responseEvent_);
    code = LoadHeaderWord(header.resultCode);
    const uint32_t result = LoadHeaderWord(header.result);
    // The server's reply has the same length as the request and overwrites the caller's record;
    // that is how every command returns its outputs.
    std::memcpy(record, window_->payload, length);
    return result;
}

uint32_t WindowTransport::SendCommand(uint32_t command, void* record, uint32_t length, uint32_t& code) {
    // A record exactly the size of the payload is also refused.
    if (length >= CW_PAYLOAD_SIZE) {
        code = RC_RECORD_TOO_LARGE;
        return 0;
    }
    if (!window_ || broken_.load() || !WaitForValidHeader()) {
        code = RC_CONNECT_FAILED;
        return 0;
    }
    CommandWindowHeader& header = window_->header;

    // Taking mutex_ here would wait the full lockTimeout_ and then fail, because the server thread
    // that holds it is waiting for this callback to finish.
    if (deliveringThread_.load() == GetCurrentThreadId()) {
        // From inside a callback: the calling server thread holds the mutex
        // and waits for us. Only while our round is still open may we write.
        const uint32_t round = round_;
        // Compare-and-swap from round to round|BUSY claims the window. It fails if the server has
        // already moved the round on.
        if (!ReplaceHeaderWord(header.reserved, round, round | CW_ROUND_BUSY)) {
            code = RC_CONNECT_FAILED;
            return 0;
        }
        const uint32_t result = RoundTrip(command, record, length, code);
        // Restores the plain round value, which OnCallbackRequest needs for its own transition
        // after the callback returns.
        if (!ReplaceHeaderWord(header.reserved, round | CW_ROUND_BUSY, round)) {
            // The server took the window back meanwhile: the reply may not
            // be ours.
            code = RC_CONNECT_FAILED;
            return 0;
        }
        // A connect made from inside a callback records its registration here as well.
        TakeReply(command, record, result);
        return result;
    }

    const DWORD waited = WaitForSingleObject(mutex_, lockTimeout_);
    if (waited != WAIT_OBJECT_0) {
        // An abandoned mutex is ours now: give it back, the window's state
        // is unknown.
        if (waited == WAIT_ABANDONED_0) ReleaseMutex(mutex_);
        code = RC_CONNECT_FAILED;
        return 0;
    }
    uint32_t result = 0;
    try {
        result = RoundTrip(command, record, length, code);
        TakeReply(command, record, result);
    } catch (abi::__forced_unwind&) {
        // Released before the cancellation unwinds on, so a dying thread does not leave the mutex
        // owned.
        ReleaseMutex(mutex_);
        throw;
    } catch (...) {
        // Anything else thrown by RoundTrip or TakeReply becomes a failed command; TakeReply
        // already handles its own bad_alloc.
        result = 0;
        code = RC_CONNECT_FAILED;
    }
    ReleaseMutex(mutex_);
    return result;
}

int WindowTransport::OnSignalled(HANDLE* signalled) {
    (void)signalled;
    OnCallbackRequest();
    return 0;
}

void WindowTransport::OnCallbackRequest() {
    // Reset before the window is read, so a signal that arrives during handling stays set for the
    // next pass.
    ResetEvent(privateEvent_);
    if (!window_ || !IsValidHeader(window_->header)) return;
    CommandWindowHeader& header = window_->header;

    // Only an open round can be answered; a signal from a round the server
    // already gave up (or a round for another client) is left alone.
    const uint32_t round = LoadHeaderWord(header.reserved);
    // A round of 0 means none is open. Any bit outside CW_ROUND_MASK, such as busy or done, means
    // the round is no longer open.
    if (round == 0 || (round & ~CW_ROUND_MASK) != 0) return;
    const uint32_t command = LoadHeaderWord(header.command);
    const uint32_t argument = LoadHeaderWord(header.argument);
    CallbackRecord record;
    std::memcpy(&record, window_->payload, sizeof record);
    // Read again after the copy: if the round changed meanwhile, the copied payload may belong to
    // another round, so it is dropped.
    if (LoadHeaderWord(header.reserved) != round) return;
    Registration reg;
    // A callback for an unknown agent gets no reply written.
    if (!FindRegistration(record.agent, reg)) return;

    uint32_t code = RC_SUCCESS;
    uint32_t result = 0;
    {
        // Set before DeliveryMark publishes the thread id, so a nested SendCommand from the
        // callback sees this round.
        round_ = round;
        DeliveryMark mark(deliveringThread_);
        result = DispatchRequest(command, &record, argument, code);
    }

    if (!ReplaceHeaderWord(header.reserved, round, round | CW_ROUND_BUSY)) return;   // too late: write nothing
    // The result words are written while the round is marked busy, and done is set only
    // afterwards. That way the server never sees done with half-written results.
    StoreHeaderWord(header.result, result);
    StoreHeaderWord(header.resultCode, code);
    if (!ReplaceHeaderWord(header.reserved, round | CW_ROUND_BUSY, round | CW_ROUND_DONE)) return;
    // Signalled last, after done is stored, so the server is woken only once the reply is
    // complete.
    SetEvent(callbackResponseEvent_);
}
