// vendraxhost: registers an in-process control library, or creates a
// control by ProgID and drives it from a script (standard input or -f FILE),
// one command per line, each run when read:
//
//   create PROGID|{CLSID}
//   set NAME VALUE          get NAME
//   call METHOD ARG...      (ARG: a literal, or &name, a by-reference variable)
//   on EVENT [OID] call METHOD ARG...
//   wait EVENT [COUNT] [SECONDS]
//   quit
//
// Literals: 42 (VT_I4), i2:42, ui1:42, true/false, "text" (\" and \\),
// bytes:01:ff (array of VT_UI1), longs:1.3.6 (array of VT_I4), empty, null.
// Results, by-reference variables and events print one per line, each on a
// line of its own ("\n" first, as the control's traces do).
// Exit: 0 at the end of input or quit (and for -h or --help, which print
// the usage with these commands), 2 at a usage error or a line that does not
// parse, 1 at a failed create, dispatch error or wait time-out.
#include <ole/container.h>
#include <ole/dispatch.h>
#include <ole/factory.h>
#include <ole/interfaces.h>
#include <ole/oletypes.h>
#include <locks/mutex.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

using qvole::Variant;

namespace {

// Print, EndOutput and Fail all take it, so a message on standard error cannot land in the middle
// of a result line.
qv::Mutex g_out;   // one line at a time on standard output; a leaf
// Whether a line went to standard output, from the host or from a
// control's traces: the last one is ended at exit.
bool g_wrote GUARDED_BY(g_out) = false;

// One result or event line.
void Print(const std::string& line) {
    // The newline goes before the text, not after it, so the last line stays open until the next
    // output or EndOutput. That also ends any unfinished trace line a control left on standard
    // output. g_wrote records that a line is open.
    qv::MutexLock lk(g_out);
    std::fflush(stdout);
    std::printf("\n%s", line.c_str());
    std::fflush(stdout);
    g_wrote = true;
}

// A control traces its steps from its creation on.
void ControlMayTrace() {
    // Nothing is printed here. The flag is set only because the control's own traces may leave a
    // line that EndOutput has to end. Create calls this before CoCreateInstance, since a control
    // can trace while it is being created.
    qv::MutexLock lk(g_out);
    g_wrote = true;
}

// Ends the last line, when there is one.
void EndOutput() {
    qv::MutexLock lk(g_out);
    std::fflush(stdout);
    // Only when something was written, so a run with no output prints no stray newline.
    if (g_wrote) std::printf("\n");
    std::fflush(stdout);
}

// Standard output is flushed under the same lock first, so an error appears after the output
// already produced when both streams go to one place. g_wrote is left alone, because the message
// ends its own line.
void Fail(const std::string& message) {
    qv::MutexLock lk(g_out);
    std::fflush(stdout);
    std::fprintf(stderr, "vendraxhost: %s\n", message.c_str());
}

// For example, an hr of -1 gives "0xFFFFFFFF": "0x", eight digits and the terminator fit in the
// buffer.
std::string Hex(HRESULT hr) {
    char b[16];
    std::snprintf(b, sizeof b, "0x%08X", unsigned(hr));
    return b;
}

// This is the reverse of Split's quoted form: a"b\c becomes "a\"b\\c".
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Values are printed in the script's literal syntax, so a printed value can be used again in set
// or call. A by-reference VARIANT is unwrapped once, a by-reference scalar with a null pointer
// prints "null", and any other type prints "vt:" with its number.
std::string Show(const VARIANT& v) {
    const VARIANT& x = (v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal) ? *v.pvarVal : v;
    switch (x.vt) {
    case VT_EMPTY: return "empty";
    case VT_NULL: return "null";
    case VT_I2: return "i2:" + std::to_string(x.iVal);
    case VT_I4: return std::to_string(x.lVal);
    case VT_UI1: return "ui1:" + std::to_string(x.bVal);
    case VT_BOOL: return x.boolVal ? "true" : "false";
    case VT_ERROR: return "error:" + Hex(x.scode);
    case VT_BSTR: return Quote(qvole::Utf8FromBstr(x.bstrVal));
    case VT_BYREF | VT_I4: return x.plVal ? std::to_string(*x.plVal) : "null";
    case VT_BYREF | VT_I2: return x.piVal ? "i2:" + std::to_string(*x.piVal) : "null";
    case VT_BYREF | VT_BOOL: return x.pboolVal ? (*x.pboolVal ? "true" : "false") : "null";
    case VT_BYREF | VT_BSTR: return x.pbstrVal ? Quote(qvole::Utf8FromBstr(*x.pbstrVal)) : "null";
    case VT_ARRAY | VT_UI1:
    case VT_ARRAY | VT_I4: {
        const bool bytes = x.vt == (VT_ARRAY | VT_UI1);
        std::string out = bytes ? "bytes:" : "longs:";
        // These defaults give zero elements if a bound cannot be read. Otherwise bounds 0..2 give
        // three elements.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(x.parray, 1, &lower);
        SafeArrayGetUBound(x.parray, 1, &upper);
        void* data = nullptr;
        // When the data cannot be reached, only the prefix is returned, which looks like an empty
        // array.
        if (FAILED(SafeArrayAccessData(x.parray, &data))) return out;
        for (LONG i = 0; i <= upper - lower; ++i) {
            if (i) out += bytes ? ":" : ".";
            if (bytes) {
                char b[4];
                // Each byte becomes two lowercase hex digits, so {1, 255} prints as bytes:01:ff.
                std::snprintf(b, sizeof b, "%02x", static_cast<const BYTE*>(data)[i]);
                out += b;
            } else {
                // Elements are printed unsigned, so -1 prints as 4294967295. ParseLiteral accepts
                // that value back for longs.
                out += std::to_string(uint32_t(static_cast<const LONG*>(data)[i]));
            }
        }
        SafeArrayUnaccessData(x.parray);
        return out;
    }
    default: return "vt:" + std::to_string(x.vt);
    }
}

// ---- Script lines

struct Token {
    std::string text;
    // A quoted token is always a BSTR literal. It is never a &variable, a method name, or the
    // "call" keyword of an on command.
    bool quoted = false;
};

// Words split at blanks; "..." with \" and \\ is one word. Nothing on an
// unterminated quote.
std::optional<std::vector<Token>> Split(const std::string& line) {
    // Blanks are space, tab and CR, so scripts with CRLF line ends split the same way. `call M "a
    // \"b\"" 5` gives call, M, a "b" (quoted) and 5. A quote inside a bare word stays part of that
    // word. A backslash at the end of the line is kept as is.
    std::vector<Token> out;
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        Token t;
        if (line[i] == '"') {
            t.quoted = true;
            ++i;
            bool closed = false;
            while (i < line.size()) {
                char c = line[i++];
                if (c == '"') {
                    closed = true;
                    break;
                }
                if (c == '\\' && i < line.size()) c = line[i++];
                t.text += c;
            }
            // Run reports this case as unterminated text and ends with 2.
            if (!closed) return std::nullopt;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') t.text += line[i++];
        }
        out.push_back(std::move(t));
    }
    return out;
}

// Base 0 also accepts 0x1f and octal, so "010" is 8. errno is cleared so that only this call's
// overflow counts. *end == 0 rejects trailing characters, and lo/hi bound the result, inclusive.
bool ParseNumber(const std::string& s, long long& n, long long lo, long long hi) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    n = std::strtoll(s.c_str(), &end, 0);
    return errno == 0 && *end == 0 && n >= lo && n <= hi;
}

template <typename T>
bool MakeArray(VARTYPE vt, const std::vector<T>& elements, VARIANT& out) {
    // The array has one dimension and a lower bound of 0. An empty list, as in "bytes:" with
    // nothing after it, gives an array of zero elements. `out` takes the array, and clearing `out`
    // frees it.
    SAFEARRAY* a = SafeArrayCreateVector(vt, 0, ULONG(elements.size()));
    if (!a) return false;
    void* data = nullptr;
    SafeArrayAccessData(a, &data);
    for (size_t i = 0; i < elements.size(); ++i) static_cast<T*>(data)[i] = elements[i];
    SafeArrayUnaccessData(a);
    out.vt = VARTYPE(VT_ARRAY | vt);
    out.parray = a;
    return true;
}

// A literal into `out`; false when it is none.
bool ParseLiteral(const Token& t, Variant& out) {
    // Clearing first frees any earlier value, such as the probe that ParseCall reuses across
    // arguments. It also leaves VT_EMPTY behind, which is exactly the result for "empty".
    VariantClear(&out);
    if (t.quoted) {
        out.vt = VT_BSTR;
        out.bstrVal = qvole::BstrFromUtf8(t.text);
        return true;
    }
    const std::string& s = t.text;
    long long n = 0;
    if (s == "empty") return true;
    if (s == "null") return out.vt = VT_NULL, true;
    if (s == "true" || s == "false") {
        out.vt = VT_BOOL;
        out.boolVal = s == "true" ? VARIANT_TRUE : VARIANT_FALSE;
        return true;
    }
    if (s.rfind("i2:", 0) == 0) {
        if (!ParseNumber(s.substr(3), n, -32768, 32767)) return false;
        out.vt = VT_I2;
        out.iVal = SHORT(n);
        return true;
    }
    if (s.rfind("ui1:", 0) == 0) {
        if (!ParseNumber(s.substr(4), n, 0, 255)) return false;
        out.vt = VT_UI1;
        out.bVal = BYTE(n);
        return true;
    }
    if (s.rfind("bytes:", 0) == 0) {
        std::vector<BYTE> bytes;
        std::stringstream in(s.substr(6));
        for (std::string part; std::getline(in, part, ':');) {
            // The prefix "0x" makes each part hex. An empty part fails because strtoll stops at
            // the x. Parts longer than two digits, such as 001, are refused, so bytes:1:a gives
            // {1, 10}.
            if (!ParseNumber("0x" + part, n, 0, 255) || part.empty() || part.size() > 2) return false;
            bytes.push_back(BYTE(n));
        }
        return MakeArray<BYTE>(VT_UI1, bytes, out);
    }
    if (s.rfind("longs:", 0) == 0) {
        std::vector<LONG> longs;
        std::stringstream in(s.substr(6));
        for (std::string part; std::getline(in, part, '.');) {
            // A leading minus is refused outright, even for "-0". Values above 2147483647 wrap on
            // storage, so 4294967295 is kept as -1.
            if (part.empty() || part[0] == '-' || !ParseNumber(part, n, 0, 4294967295LL)) return false;
            longs.push_back(LONG(uint32_t(n)));
        }
        return MakeArray<LONG>(VT_I4, longs, out);
    }
    // The range covers both signed and unsigned 32-bit values. "-1" and "4294967295" give the same
    // VT_I4, and Show prints both as -1.
    if (!ParseNumber(s, n, -2147483648LL, 4294967295LL)) return false;
    out.vt = VT_I4;
    out.lVal = LONG(uint32_t(n));
    return true;
}

// ---- The host

class Host {
public:
    ~Host() { Release(); }

    int Run(std::istream& in);

private:
    // Arguments are kept as tokens rather than values. Each Invoke therefore parses literals again
    // and reads &variables as they are at call time, which matters for handlers registered
    // earlier.
    struct Call {
        std::string method;
        std::vector<Token> args;
    };
    // With `oid` set, the handler runs only when the event's first argument is a BSTR with that
    // text.
    struct Handler {
        std::optional<std::string> oid;
        Call call;
    };

    bool Create(const std::string& what);
    bool Invoke(const Call& call);
    bool SetProperty(const std::string& name, const Variant& value);
    bool GetProperty(const std::string& name);
    bool Wait(const std::string& event, long count, long seconds);
    void OnEvent(const MemberDesc& event, VARIANT* args, UINT count);
    void Release();
    // Parses "METHOD ARG..." from `from`; false when an argument is no literal.
    static bool ParseCall(const std::vector<Token>& tokens, size_t from, Call& call);

    qvole::COleDispatchDriver driver_;
    qvole::CEventSink* sink_ = nullptr;
    // This holds the reference from CoCreateInstance, and Release gives it up.
    IUnknown* object_ = nullptr;

    // The script's thread and the threads events fire on; never held while
    // the control is called (a leaf).
    qv::Mutex lock_;
    // OnEvent signals this after counting an event in pending_, and Wait sleeps on it.
    qv::CondVar fired_;
    qv::CondVar handled_;                          // an event's handlers ended
    bool closing_ GUARDED_BY(lock_) = false;       // Release runs: events are no longer handled
    int handling_ GUARDED_BY(lock_) = 0;           // events whose handlers run
    // Values are keyed by name without the '&'. Invoke stores each one back after the call that
    // passed it.
    std::map<std::string, Variant> variables_ GUARDED_BY(lock_);
    std::map<std::string, long> pending_ GUARDED_BY(lock_);  // events fired and not yet waited for, by folded name
    // Keys are folded event names. Several handlers for one event run in the order they were
    // registered, since a multimap keeps equal keys in insertion order.
    std::multimap<std::string, Handler> handlers_ GUARDED_BY(lock_);
    // Set when a handler's call fails. After that no further handlers are collected, and Run ends
    // with 1 after its next command.
    bool failed_ GUARDED_BY(lock_) = false;
};

// Handlers of events already firing end first: they call through driver_.
void Host::Release() {
    {
        qv::MutexLock lk(lock_);
        // closing_ makes events that arrive from now on return at once. The wait then lets
        // handlers that are already running finish before driver_ is released below.
        closing_ = true;
        while (handling_ != 0) handled_.Wait(lock_);
    }
    if (sink_) {
        // Unadvise comes before the sink's Release, so the control stops calling into it first.
        sink_->Unadvise();
        sink_->Release();
        sink_ = nullptr;
    }
    driver_.Release();
    if (object_) object_->Release();  // the control's end runs its Cleanup
    object_ = nullptr;
    qv::MutexLock lk(lock_);
    // This is reset so that events of an object created later are handled again.
    closing_ = false;
}

bool Host::Create(const std::string& what) {
    CLSID clsid{};
    // Text that starts with '{' is taken as a CLSID, anything else as a ProgID. The lookup runs
    // before Release, so an unknown class leaves the current object in place.
    HRESULT hr = what.size() && what[0] == '{' ? QvGuidFromText(what.c_str(), &clsid)
                                               : CLSIDFromProgID(what.c_str(), &clsid);
    if (FAILED(hr)) {
        Fail("create " + what + ": no such class (" + Hex(hr) + ")");
        return false;
    }
    // Once the class is known, the old object goes, even if creating the new one fails afterwards.
    Release();
    ControlMayTrace();
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&object_));
    if (FAILED(hr)) {
        std::string why = QvGetCreateErrorText();
        Fail("create " + what + ": " + Hex(hr) + (why.empty() ? "" : " " + why));
        return false;
    }
    if (FAILED(driver_.Attach(object_))) {
        Fail("create " + what + ": the object has no IDispatch");
        return false;
    }
    IPersistPropertyBag* persist = nullptr;
    if (SUCCEEDED(object_->QueryInterface(IID_IPersistPropertyBag, reinterpret_cast<void**>(&persist)))) {
        // This gives the control the initialisation of a fresh object that a container would give
        // it.
        persist->InitNew();
        persist->Release();
    }
    sink_ = qvole::CEventSink::Create();
    // Every member of the event interface gets a handler that captures its own description. If
    // binding fails, the control simply has no events and create still succeeds. A failed Advise
    // is only reported.
    if (sink_->BindTo(object_)) {
        for (const MemberDesc& m : sink_->GetTypeInfo()->members)
            sink_->On(m.name, [this, m](VARIANT* args, UINT count) { OnEvent(m, args, count); });
        if (FAILED(sink_->Advise(object_))) Fail("create " + what + ": events not connected");
    }
    Print("created " + what);
    return true;
}

// This runs on whatever thread the control fires from. handling_ counts the call so that Release
// can wait for it to end.
void Host::OnEvent(const MemberDesc& event, VARIANT* args, UINT count) {
    {
        qv::MutexLock lk(lock_);
        if (closing_) return;
        ++handling_;
    }
    std::string line = "event " + event.name;
    for (UINT i = 0; i < count; ++i) line += " " + Show(args[i]);
    // The seventh argument is set to true after the line was built, so the printed value is the
    // one the control passed in.
    if (event.id == DISPID_ERROREVENT && count >= 7 && args[6].pboolVal) *args[6].pboolVal = VARIANT_TRUE;
    Print(line);
    // An event whose first argument is not a BSTR matches only handlers without an OID, unless an
    // OID is the empty text.
    const std::string oid = count && args[0].vt == VT_BSTR ? qvole::Utf8FromBstr(args[0].bstrVal) : "";
    std::vector<Call> calls;
    {
        qv::MutexLock lk(lock_);
        // The event is counted before its handlers run, so a wait for it returns even while they
        // are still running.
        ++pending_[qvole::FoldName(event.name)];
        const auto range = handlers_.equal_range(qvole::FoldName(event.name));
        for (auto it = range.first; it != range.second; ++it)
            if (!failed_ && (!it->second.oid || *it->second.oid == oid)) calls.push_back(it->second.call);
    }
    fired_.SignalAll();
    // Inside the callback: a PreresolveCallback handler refreshes the value
    // before SNMP reads it.
    bool ok = true;
    // Handlers are called outside lock_, because Invoke calls the control. The control may fire
    // events back on this thread, and OnEvent takes lock_ again.
    for (const Call& c : calls) ok = Invoke(c) && ok;
    {
        qv::MutexLock lk(lock_);
        failed_ = failed_ || !ok;
        --handling_;
    }
    handled_.SignalAll();
}

// Literals are checked with a throwaway Variant, but the tokens are kept. A bare "&" is parsed as
// a literal and so fails. A quoted method name is refused.
bool Host::ParseCall(const std::vector<Token>& tokens, size_t from, Call& call) {
    if (from >= tokens.size() || tokens[from].quoted) return false;
    call.method = tokens[from].text;
    Variant probe;
    for (size_t i = from + 1; i < tokens.size(); ++i) {
        const Token& t = tokens[i];
        if (!t.quoted && t.text.size() > 1 && t.text[0] == '&') {
            call.args.push_back(t);
            continue;
        }
        if (!ParseLiteral(t, probe)) return false;
        call.args.push_back(t);
    }
    return true;
}

bool Host::Invoke(const Call& call) {
    if (!driver_.get()) {
        Fail("call " + call.method + ": no object (create first)");
        return false;
    }
    const DISPID id = driver_.GetId(call.method);
    const InterfaceDesc* desc = driver_.get()->GetTypeInfo();
    const MemberDesc* member = desc ? desc->Find(id) : nullptr;
    if (id == DISPID_UNKNOWN || !member) {
        Fail("call " + call.method + ": no such member");
        return false;
    }
    // By-value literals and the storage of by-reference variables.
    const size_t n = call.args.size();
    std::vector<Variant> values(n), storage(n);
    std::vector<VARIANT> args(n);
    for (size_t i = 0; i < n; ++i) {
        const Token& t = call.args[i];
        VariantInit(&args[i]);
        if (t.quoted || t.text[0] != '&') {
            ParseLiteral(t, values[i]);
            args[i] = values[i];
            continue;
        }
        // Arguments beyond the declared parameters are passed as a VARIANT by reference.
        const VARTYPE vt = i < member->params.size() ? member->params[i].vt : VARTYPE(VT_VARIANT);
        {
            qv::MutexLock lk(lock_);
            const auto it = variables_.find(t.text.substr(1));
            if (it != variables_.end()) VariantCopy(&storage[i], &it->second);
        }
        // An unset variable, or one that cannot be converted to the declared type, becomes a zero
        // of that type.
        if (vt != VT_VARIANT && storage[i].vt != vt && FAILED(VariantChangeType(&storage[i], &storage[i], 0, vt))) {
            VariantClear(&storage[i]);
            storage[i].vt = vt;  // a zero of the type
        }
        args[i].vt = VARTYPE(VT_BYREF | vt);
        switch (vt) {
        case VT_VARIANT: args[i].pvarVal = &storage[i]; break;
        case VT_BSTR: args[i].pbstrVal = &storage[i].bstrVal; break;
        case VT_I2: args[i].piVal = &storage[i].iVal; break;
        case VT_BOOL: args[i].pboolVal = &storage[i].boolVal; break;
        case VT_UI1: args[i].pbVal = &storage[i].bVal; break;
        // Any other declared type, VT_I4 among them, is pointed at lVal.
        default: args[i].plVal = &storage[i].lVal; break;
        }
    }
    Variant result;
    EXCEPINFO exception{};
    UINT argError = 0;
    const HRESULT hr = driver_.Invoke(id, DISPATCH_METHOD, args, &result, &exception, &argError);
    if (FAILED(hr)) {
        std::string why = Hex(hr);
        if (hr == DISP_E_EXCEPTION && exception.bstrDescription)
            why += " " + qvole::Utf8FromBstr(exception.bstrDescription);
        if (hr == DISP_E_TYPEMISMATCH || hr == DISP_E_PARAMNOTFOUND || hr == DISP_E_OVERFLOW)
            why += " at argument " + std::to_string(n - argError);
        SysFreeString(exception.bstrDescription);
        SysFreeString(exception.bstrSource);
        SysFreeString(exception.bstrHelpFile);
        Fail("call " + call.method + ": " + why);
        return false;
    }
    // A result is printed only when the member declares one. Then each by-reference variable is
    // printed and stored back.
    if (member->result != VT_EMPTY) Print(member->name + " = " + Show(result));
    for (size_t i = 0; i < n; ++i) {
        const Token& t = call.args[i];
        if (t.quoted || t.text[0] != '&') continue;
        Print(t.text + " = " + Show(storage[i]));
        qv::MutexLock lk(lock_);
        variables_[t.text.substr(1)] = storage[i];
    }
    return true;
}

bool Host::SetProperty(const std::string& name, const Variant& value) {
    // With no object or an unknown name, both set and get fail with DISP_E_UNKNOWNNAME.
    const DISPID id = driver_.get() ? driver_.GetId(name) : DISPID_UNKNOWN;
    const HRESULT hr = id == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : driver_.SetProperty(id, value);
    if (FAILED(hr)) Fail("set " + name + ": " + Hex(hr));
    return SUCCEEDED(hr);
}

bool Host::GetProperty(const std::string& name) {
    const DISPID id = driver_.get() ? driver_.GetId(name) : DISPID_UNKNOWN;
    Variant v;
    const HRESULT hr = id == DISPID_UNKNOWN ? DISP_E_UNKNOWNNAME : driver_.GetProperty(id, &v);
    if (FAILED(hr)) {
        Fail("get " + name + ": " + Hex(hr));
        return false;
    }
    Print(name + " = " + Show(v));
    return true;
}

// Events counted before the wait began also count. After three firings, "wait E 2" returns at once
// and leaves one, so the next "wait E" also returns at once. A time-out consumes nothing. With 0
// seconds the count is checked only once.
bool Host::Wait(const std::string& event, long count, long seconds) {
    const std::string key = qvole::FoldName(event);
    qv::MutexLock lk(lock_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    bool ok = true;
    while (ok && pending_[key] < count)
        ok = fired_.WaitUntil(lock_, deadline) || pending_[key] >= count;
    if (!ok) {
        // The lock is released before Fail takes g_out, because lock_ is a leaf.
        lk.Unlock();
        Fail("wait " + event + ": timed out after " + std::to_string(seconds) + " s");
        return false;
    }
    pending_[key] -= count;
    return true;
}

int Host::Run(std::istream& in) {
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // Lines are numbered from 1 for messages, and blank and comment lines are counted too.
        const auto where = "line " + std::to_string(number) + ": ";
        const auto tokens = Split(line);
        if (!tokens) {
            Fail(where + "unterminated text: " + line);
            return 2;
        }
        if (tokens->empty() || (*tokens)[0].text[0] == '#') continue;
        const std::string& command = (*tokens)[0].text;
        const size_t count = tokens->size();
        bool ok = true;
        const auto badLine = [&] {
            Fail(where + "does not parse: " + line);
            return 2;
        };
        // Each command must have exactly its own number of tokens, or the line does not parse and
        // the script ends with 2. Command names are compared as written.
        if (command == "quit" && count == 1) {
            break;
        } else if (command == "create" && count == 2) {
            ok = Create((*tokens)[1].text);
        } else if (command == "set" && count == 3) {
            Variant v;
            if (!ParseLiteral((*tokens)[2], v)) return badLine();
            ok = SetProperty((*tokens)[1].text, v);
        } else if (command == "get" && count == 2) {
            ok = GetProperty((*tokens)[1].text);
        } else if (command == "call" && count >= 2) {
            Call c;
            if (!ParseCall(*tokens, 1, c)) return badLine();
            ok = Invoke(c);
        } else if (command == "on" && count >= 4) {
            Handler h;
            size_t at = 2;
            // A third token that is not an unquoted "call" is taken as the OID. `on Changed 1.3.6
            // call Refresh` filters on 1.3.6, while `on Changed call Refresh` does not filter.
            if ((*tokens)[2].text != "call" || (*tokens)[2].quoted) h.oid = (*tokens)[at++].text;
            if (at >= count || (*tokens)[at].text != "call" || !ParseCall(*tokens, at + 1, h.call)) return badLine();
            qv::MutexLock lk(lock_);
            handlers_.emplace(qvole::FoldName((*tokens)[1].text), std::move(h));
        } else if (command == "wait" && count >= 2 && count <= 4) {
            // The defaults are one event and ten seconds. COUNT must be 1..1000000 and SECONDS
            // 0..3600.
            long long n = 1, seconds = 10;
            if (count >= 3 && !ParseNumber((*tokens)[2].text, n, 1, 1000000)) return badLine();
            if (count == 4 && !ParseNumber((*tokens)[3].text, seconds, 0, 3600)) return badLine();
            ok = Wait((*tokens)[1].text, long(n), long(seconds));
        } else {
            return badLine();
        }
        {
            qv::MutexLock lk(lock_);
            // This also catches a handler that failed on another thread, so a command that
            // succeeded still ends the script with 1.
            if (failed_) ok = false;
        }
        if (!ok) {
            Fail(where + "failed: " + line);
            return 1;
        }
    }
    return 0;
}

int Register(bool add, const char* library) {
    // RTLD_NOW makes unresolved symbols fail here, at load time, rather than later. Anything but
    // S_OK, including S_FALSE, counts as a failure.
    void* lib = dlopen(library, RTLD_NOW);
    if (!lib) {
        Fail(std::string("cannot load ") + library + ": " + dlerror());
        return 1;
    }
    const char* name = add ? "DllRegisterServer" : "DllUnregisterServer";
    auto* fn = reinterpret_cast<HRESULT (*)()>(dlsym(lib, name));
    if (!fn) {
        Fail(std::string(library) + " has no " + name);
        return 1;
    }
    const HRESULT hr = fn();
    if (hr != S_OK) {
        const std::string refused = QvGetRegisterErrorText();
        Fail(std::string(name) + " of " + library + " failed: " + Hex(hr) +
             (refused.empty() ? "" : " (the registry refused " + refused + ")"));
        return 1;
    }
    return 0;
}

constexpr const char* kSynopsis =
    "usage: vendraxhost register|unregister LIBRARY\n"
    "       vendraxhost [-f SCRIPT]   (commands from standard input without -f)\n"
    "       vendraxhost -h|--help\n";

constexpr const char* kCommands =
    "\n"
    "Script commands, one a line, each run when read (# starts a comment line):\n"
    "  create PROGID|{CLSID}              make the object and connect to its events\n"
    "  set NAME VALUE                     write a property\n"
    "  get NAME                           print a property\n"
    "  call METHOD ARG...                 call a method; ARG is a literal or &name,\n"
    "                                     a by-reference variable\n"
    "  on EVENT [OID] call METHOD ARG...  call a method whenever the event fires\n"
    "                                     (with OID: only for that OID)\n"
    "  wait EVENT [COUNT] [SECONDS]       wait for COUNT events (1), at most SECONDS (10)\n"
    "  quit                               end the script\n"
    "\n"
    "Literals: 42, i2:42, ui1:42, true, false, \"text\" (\\\" and \\\\), bytes:01:ff,\n"
    "longs:1.3.6, empty, null.\n"
    "Exit status: 0 at the end of the script or quit, 1 when a command fails,\n"
    "2 for a usage error or a script line that does not parse.\n";

// The whole usage for -h and --help; the synopsis and a pointer to it for a
// command line that does not parse.
int Usage(bool help) {
    if (help) {
        std::printf("%s%s", kSynopsis, kCommands);
        return 0;
    }
    std::fprintf(stderr, "%s(vendraxhost --help lists the script commands)\n", kSynopsis);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) return Usage(true);
    if (argc == 3 && (std::strcmp(argv[1], "register") == 0 || std::strcmp(argv[1], "unregister") == 0))
        return Register(argv[1][0] == 'r', argv[2]);
    int code = 0;
    if (argc == 1) {
        // The Host lives in a block of its own, so its destructor releases the control, including
        // any traces of its cleanup, before EndOutput ends the last line. The register and usage
        // paths return without EndOutput.
        Host host;
        code = host.Run(std::cin);
    } else if (argc == 3 && std::strcmp(argv[1], "-f") == 0) {
        std::ifstream file(argv[2]);
        if (!file) {
            Fail(std::string("cannot read ") + argv[2]);
            return 2;
        }
        Host host;
        code = host.Run(file);
    } else {
        return Usage(false);
    }
    EndOutput();
    return code;
}
