/*
 * Connects the service's BER values and binding lists to the C interface of an extension agent.
 * ToAsnAny and FromAsnAny convert single values. AsnList and QueryList build SnmpVarBindList
 * arrays in SnmpUtilMem memory. ExtensionAgent loads a shared library, runs its Init and Trap
 * exports on the call pool under a deadline, and runs Query on the calling thread behind a
 * QueryGate. That gate admits up to limit_ queries, queues the rest by ticket, and refuses
 * requests once the agent has made no progress for wait_. The shared counter running_ counts calls
 * in flight, so the destructor keeps the library loaded while one is still inside.
 */
#include "agent.h"

#include "log.h"

#include <dlfcn.h>
#include <time.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <optional>
#include <utility>

namespace snmpsvc {

using snmpber::Syntax;

bool ToAsnAny(const snmpber::Value& in, AsnAny& out) {
    // Zeroing first leaves an empty octet value with a null stream, zero length and dynamic FALSE.
    // Every branch sets asnType before it can fail.
    std::memset(&out, 0, sizeof out);
    auto octets = [&](BYTE type) {
        out.asnType = type;
        if (in.bytes.empty())
            return true;
        // On allocation failure the result is false with the type set and no data.
        auto* p = static_cast<BYTE*>(SnmpUtilMemAlloc(UINT(in.bytes.size())));
        if (!p)
            return false;
        std::memcpy(p, in.bytes.data(), in.bytes.size());
        out.asnValue.string.stream = p;
        out.asnValue.string.length = UINT(in.bytes.size());
        out.asnValue.string.dynamic = TRUE;
        return true;
    };
    switch (in.syntax) {
    case Syntax::Integer:
        out.asnType = ASN_INTEGER;
        out.asnValue.number = in.integer;
        return true;
    case Syntax::Bits:
    // Bits go out as an octet string, and come back as one in FromAsnAny.
    case Syntax::OctetString:
        return octets(ASN_OCTETSTRING);
    case Syntax::Opaque:
        return octets(ASN_OPAQUE);
    case Syntax::NsapAddr:
        return octets(ASN_NSAPADDRESS);
    case Syntax::IpAddress:
        return octets(ASN_IPADDRESS);
    case Syntax::Null:
        out.asnType = ASN_NULL;
        return true;
    case Syntax::Oid: {
        out.asnType = ASN_OBJECTIDENTIFIER;
        // The cast only fits the struct's field; SnmpUtilOidCpy reads the source through a const
        // pointer.
        AsnObjectIdentifier src{UINT(in.oid.size()), const_cast<UINT*>(in.oid.data())};
        return SnmpUtilOidCpy(&out.asnValue.object, &src) == SNMPAPI_NOERROR;
    }
    case Syntax::Counter32:
    case Syntax::Gauge32:
    case Syntax::TimeTicks:
    case Syntax::UInteger32:
        // The Syntax value is used as the ASN code here, and FromAsnAny maps codes back the same
        // way. These Syntax values must therefore equal the ASN numbers.
        out.asnType = BYTE(in.syntax);
        out.asnValue.unsigned32 = in.unsigned32;
        return true;
    case Syntax::Counter64:
        out.asnType = ASN_COUNTER64;
        out.asnValue.counter64 = in.counter64;
        return true;
    case Syntax::NoSuchObject:
    case Syntax::NoSuchInstance:
    case Syntax::EndOfMibView:
        out.asnType = BYTE(in.syntax);
        return true;
    }
    return false;
}

bool FromAsnAny(const AsnAny& in, snmpber::Value& out) {
    // Cleared first, so fields of an earlier value never leak into this one.
    out.Clear();
    auto octets = [&](Syntax s) {
        out.syntax = s;
        const AsnOctetString& str = in.asnValue.string;
        // A nonzero length with a null stream is rejected; a zero length is accepted whatever the
        // stream holds.
        if (str.length) {
            if (!str.stream)
                return false;
            out.bytes.assign(str.stream, str.stream + str.length);
        }
        return true;
    };
    switch (in.asnType) {
    case ASN_INTEGER:
        out.syntax = Syntax::Integer;
        out.integer = in.asnValue.number;
        return true;
    case ASN_OCTETSTRING:
    case ASN_BITS:
        return octets(Syntax::OctetString);
    case ASN_OPAQUE:
        return octets(Syntax::Opaque);
    case ASN_NSAPADDRESS:
        return octets(Syntax::NsapAddr);
    case ASN_IPADDRESS:
        // An IP address must be exactly 4 octets.
        return octets(Syntax::IpAddress) && out.bytes.size() == 4;
    case ASN_NULL:
        out.syntax = Syntax::Null;
        return true;
    case ASN_OBJECTIDENTIFIER: {
        const AsnObjectIdentifier& o = in.asnValue.object;
        out.syntax = Syntax::Oid;
        if (o.idLength) {
            // An OID longer than kMaxOidLength is refused.
            if (!o.ids || o.idLength > snmpber::kMaxOidLength)
                return false;
            out.oid.assign(o.ids, o.ids + o.idLength);
        }
        return true;
    }
    case ASN_COUNTER32:
    case ASN_GAUGE32:
    case ASN_TIMETICKS:
    case ASN_UNSIGNED32:
        out.syntax = Syntax(in.asnType);
        out.unsigned32 = in.asnValue.unsigned32;
        return true;
    case ASN_COUNTER64:
        out.syntax = Syntax::Counter64;
        out.counter64 = in.asnValue.counter64;
        return true;
    case SNMP_EXCEPTION_NOSUCHOBJECT:
    case SNMP_EXCEPTION_NOSUCHINSTANCE:
    case SNMP_EXCEPTION_ENDOFMIBVIEW:
        out.syntax = Syntax(in.asnType);
        return true;
    default:
        // An unknown type code fails the whole answer.
        return false;
    }
}

namespace {

bool OidFromAsn(const AsnObjectIdentifier& in, Oid& out) {
    out.clear();
    // A zero length gives an empty OID, and ids is not read.
    if (in.idLength == 0)
        return true;
    if (!in.ids || in.idLength > snmpber::kMaxOidLength)
        return false;
    out.assign(in.ids, in.ids + in.idLength);
    return true;
}

// Into `out` in place, reusing its room; on false `out` holds no answer
// worth reading.
bool ReadList(const SnmpVarBindList& vbl, std::vector<snmpber::VarBind>& out) {
    if (vbl.len && !vbl.list)
        return false;
    // Existing entries are reused, so their vectors keep their capacity.
    out.resize(vbl.len);
    for (UINT i = 0; i < vbl.len; ++i) {
        if (!OidFromAsn(vbl.list[i].name, out[i].oid) || !FromAsnAny(vbl.list[i].value, out[i].value))
            return false;
    }
    return true;
}

// A binding list in the memory forms the agent expects; freed with it.
struct AsnList {
    // Owns the list: the destructor frees whatever is here, including what an agent's Trap export
    // filled in.
    SnmpVarBindList vbl{nullptr, 0};
    AsnList() = default;
    AsnList(const AsnList&) = delete;
    AsnList& operator=(const AsnList&) = delete;
    ~AsnList() { SnmpUtilVarBindListFree(&vbl); }

    bool Fill(const std::vector<snmpber::VarBind>& in) {
        if (in.empty())
            return true;
        vbl.list = static_cast<SnmpVarBind*>(SnmpUtilMemAlloc(UINT(sizeof(SnmpVarBind) * in.size())));
        if (!vbl.list)
            return false;
        // The length is set before any entry is filled, so a failure partway frees the whole
        // array. Entries not yet reached are still zero-filled from SnmpUtilMemAlloc.
        vbl.len = UINT(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            AsnObjectIdentifier src{UINT(in[i].oid.size()), const_cast<UINT*>(in[i].oid.data())};
            if (!SnmpUtilOidCpy(&vbl.list[i].name, &src) || !ToAsnAny(in[i].value, vbl.list[i].value))
                return false;
        }
        return true;
    }

    bool Read(std::vector<snmpber::VarBind>& out) const { return ReadList(vbl, out); }
};

// The binding list of one thread's queries. Its array and the storage of
// its names outlive a query, so a walk that asks for OIDs of one length
// allocates nothing here; the values are freed after every query.
class QueryList {
public:
    class Use;
    // vbl.len is the count of the current query; room_ is how many entries are allocated.
    SnmpVarBindList vbl{nullptr, 0};

    QueryList() = default;
    QueryList(const QueryList&) = delete;
    QueryList& operator=(const QueryList&) = delete;
    ~QueryList() {
        // Names past the current length are still allocated, so the full room is freed.
        vbl.len = room_;
        SnmpUtilVarBindListFree(&vbl);
    }

    bool Fill(const std::vector<snmpber::VarBind>& in) {
        // The array grows only when a query needs more entries than it has room for.
        if (in.size() > room_ && !Grow(UINT(in.size())))
            return false;
        vbl.len = UINT(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            if (!PutName(vbl.list[i].name, in[i].oid) || !ToAsnAny(in[i].value, vbl.list[i].value))
                return false;
        }
        return true;
    }

    // After a query: the values go, the array and names stay. An agent that
    // put another array or length in place owns what it left behind, and
    // what it left is freed whole, as a list of its own.
    void Done(SnmpVarBind* array, UINT len) {
        // Each Use records what it handed to the agent. If the agent changed the array or its
        // length, the list is freed with the agent's length, and the next Fill starts from
        // nothing.
        if (vbl.list != array || vbl.len != len) {
            SnmpUtilVarBindListFree(&vbl);
            room_ = 0;
            return;
        }
        // Only the values are freed. Names stay for reuse, and values past len were already freed
        // after earlier queries.
        for (UINT i = 0; i < len; ++i)
            SnmpUtilAsnAnyFree(&vbl.list[i].value);
    }

private:
    UINT room_ = 0;

    bool Grow(UINT n) {
        auto* list = static_cast<SnmpVarBind*>(SnmpUtilMemReAlloc(vbl.list, UINT(sizeof(SnmpVarBind) * n)));
        if (!list)
            return false;
        // The new tail is zeroed so PutName finds null ids there and allocates.
        std::memset(list + room_, 0, sizeof(SnmpVarBind) * (n - room_));
        vbl.list = list;
        room_ = n;
        return true;
    }

    // A name no longer than the one there is written over it.
    static bool PutName(AsnObjectIdentifier& name, const Oid& oid) {
        // idLength is the last name's length, not the allocation. After a 9-id name, a 9-id name
        // is overwritten in place, but a 10-id one is freed and copied. An empty OID always takes
        // the copy path.
        if (name.ids && name.idLength >= oid.size() && !oid.empty()) {
            std::copy(oid.begin(), oid.end(), name.ids);
            name.idLength = UINT(oid.size());
            return true;
        }
        SnmpUtilOidFree(&name);
        AsnObjectIdentifier src{UINT(oid.size()), const_cast<UINT*>(oid.data())};
        return SnmpUtilOidCpy(&name, &src) == SNMPAPI_NOERROR;
    }
};

// One query's list: the thread's, or a list of its own when a query on
// this thread is already inside the thread's (an agent that calls back
// into the service). When the use ends, the list is done with.
class QueryList::Use {
public:
    // own_ is declared before list_, so it already exists when list_'s initializer emplaces into
    // it. outer_ keeps the flag of an enclosing use on this thread and sets it.
    Use() : list_(inUse_ ? own_.emplace() : ThreadList()), outer_(std::exchange(inUse_, true)) {}
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
        // The list is done with before the flag is put back, so an outer use finds its list as it
        // left it.
        list_.Done(array_, len_);
        inUse_ = outer_;
    }

    // The array and length the agent is handed, to tell what it changed.
    bool Fill(const std::vector<snmpber::VarBind>& in) {
        const bool filled = list_.Fill(in);
        // The pointers are recorded even when Fill fails, so Done frees the values written so far.
        array_ = list_.vbl.list;
        len_ = list_.vbl.len;
        return filled;
    }
    SnmpVarBindList& vbl() { return list_.vbl; }

private:
    static QueryList& ThreadList() {
        // One list per thread, freed when the thread ends.
        thread_local QueryList list;
        return list;
    }
    static thread_local bool inUse_;

    std::optional<QueryList> own_;
    QueryList& list_;
    bool outer_;
    SnmpVarBind* array_ = list_.vbl.list;
    UINT len_ = list_.vbl.len;
};

thread_local bool QueryList::Use::inUse_ = false;

}  // namespace

ExtensionAgent::ExtensionAgent(std::string name, std::string path, void* lib, CallPool& pool)
    : name_(std::move(name)), path_(std::move(path)), lib_(lib), pool_(pool) {}

std::unique_ptr<ExtensionAgent> ExtensionAgent::Load(const std::string& name, const std::string& path,
                                                     CallPool& pool) {
    // RTLD_NOW resolves all of the library's symbols at load time, so a missing one fails here.
    // RTLD_LOCAL keeps its symbols from resolving symbols of agents loaded later.
    void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        const char* why = dlerror();
        Log(LogLevel::Error, "extension agent %s: cannot load %s: %s", name.c_str(), path.c_str(),
            why ? why : "unknown error");
        return nullptr;
    }
    std::unique_ptr<ExtensionAgent> a(new ExtensionAgent(name, path, lib, pool));
    a->init_ = reinterpret_cast<PFNSNMPEXTENSIONINIT>(dlsym(lib, "SnmpExtensionInit"));
    a->initEx_ = reinterpret_cast<PFNSNMPEXTENSIONINITEX>(dlsym(lib, "SnmpExtensionInitEx"));
    a->query_ = reinterpret_cast<PFNSNMPEXTENSIONQUERY>(dlsym(lib, "SnmpExtensionQuery"));
    a->queryEx_ = reinterpret_cast<PFNSNMPEXTENSIONQUERYEX>(dlsym(lib, "SnmpExtensionQueryEx"));
    a->trap_ = reinterpret_cast<PFNSNMPEXTENSIONTRAP>(dlsym(lib, "SnmpExtensionTrap"));
    a->close_ = reinterpret_cast<PFNSNMPEXTENSIONCLOSE>(dlsym(lib, "SnmpExtensionClose"));
    // Init and one of the two query exports are required; the others may be missing. Returning
    // nullptr destroys `a`, and its destructor handles `lib`.
    if (!a->init_ || (!a->query_ && !a->queryEx_)) {
        Log(LogLevel::Error, "extension agent %s: %s lacks %s", name.c_str(), path.c_str(),
            a->init_ ? "SnmpExtensionQuery" : "SnmpExtensionInit");
        return nullptr;
    }
    return a;
}

ExtensionAgent::~ExtensionAgent() {
    // A pool call that outlived its deadline may still be running code of the library, so the
    // library is not closed.
    if (running_->load() != 0) {
        Log(LogLevel::Warning, "extension agent %s: a call is still running; left loaded", name_.c_str());
        return;
    }
    // Close is called only after Init answered TRUE.
    if (initialized_ && close_)
        close_();
    dlclose(lib_);
}

bool ExtensionAgent::Init(DWORD uptimeReference, Clock::time_point deadline) {
    struct State {
        BOOL ok = FALSE;
        HANDLE event = nullptr;
        std::vector<Oid> views;
        bool badView = false;
    };
    // The job gets copies of the function pointers, the counter and a shared State. It never
    // touches `this`, so it can finish after Init has given up on it.
    auto st = std::make_shared<State>();
    auto init = init_;
    auto initEx = initEx_;
    auto running = running_;
    ++*running;
    bool finished = pool_.Run(
        [st, init, initEx, running, uptimeReference] {
            AsnObjectIdentifier view{0, nullptr};
            // The agent keeps ownership of the view OIDs, so they are copied and never freed.
            st->ok = init(uptimeReference, &st->event, &view);
            if (st->ok) {
                Oid o;
                if (OidFromAsn(view, o) && !o.empty())
                    st->views.push_back(o);
                else
                    st->badView = true;
                // A bound on the views keeps a faulty agent from looping forever.
                for (int i = 0; initEx && i < 4096; ++i) {
                    AsnObjectIdentifier next{0, nullptr};
                    if (!initEx(&next))
                        break;
                    if (OidFromAsn(next, o) && !o.empty())
                        st->views.push_back(o);
                    else
                        st->badView = true;
                }
            }
            // The counter drops when the job ends, even if that is after the deadline.
            --*running;
        },
        deadline);
    // The job may still be running; running_ stays above zero until it ends.
    if (!finished) {
        Log(LogLevel::Error, "extension agent %s: SnmpExtensionInit did not return in time", name_.c_str());
        return false;
    }
    if (!st->ok) {
        Log(LogLevel::Error, "extension agent %s: SnmpExtensionInit answered FALSE (the agent's own lines above say why)",
            name_.c_str());
        return false;
    }
    initialized_ = true;
    if (st->badView)
        Log(LogLevel::Warning, "extension agent %s: an empty or malformed view was skipped", name_.c_str());
    views_ = std::move(st->views);
    trapEvent_ = st->event;
    for (const auto& v : views_)
        Log(LogLevel::Info, "extension agent %s: view %s", name_.c_str(), OidText(v).c_str());
    // Init can answer TRUE with no usable view; that counts as failure here, though initialized_
    // is set so Close will still be called.
    return !views_.empty();
}

Clock::time_point QueryGate::CoarseNow() {
    timespec t{};
    // The coarse clock is cheap to read; it stamps progress, and its low resolution is enough for
    // the idle test.
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return Clock::time_point(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

// The caller holds m_. Every entry counts as progress.
bool QueryGate::Admit() {
    assert(inside_ < limit_);
    ++inside_;
    lastProgress_ = CoarseNow();
    return true;
}

bool QueryGate::Enter() {
    qv::MutexLock lock(m_);
    // The fast path is taken only with an empty queue, so a new request never passes tickets
    // already waiting.
    if (inside_ < limit_ && queue_.empty())
        return Admit();
    // Nothing went in or came out lately: the agent is held up, and the
    // request is not made to wait for it.
    if (CoarseNow() - lastProgress_ >= wait_)
        return false;
    // Tickets only increase, so the queue stays in arrival order.
    const uint64_t ticket = nextTicket_++;
    assert(queue_.empty() || queue_.back() < ticket);
    queue_.push_back(ticket);
    if (!AwaitTurn(ticket)) {
        const auto it = std::find(queue_.begin(), queue_.end(), ticket);
        assert(it != queue_.end());   // only its own query takes a ticket out
        queue_.erase(it);
        cv_.SignalAll();   // the next in line may have a place now
        return false;
    }
    assert(queue_.front() == ticket);
    queue_.pop_front();
    // Several places may have freed while this query waited. Example: with limit 4, 1 inside and
    // queue [7, 8], ticket 7 checks 1 + 1 < 4 and wakes 8 before taking its place.
    if (!queue_.empty() && inside_ + 1 < limit_)
        cv_.SignalAll();
    return Admit();
}

bool QueryGate::AwaitTurn(uint64_t ticket) {
    // Two limits apply: longest_ bounds the whole wait, and wait_ without progress counts the
    // agent as held up.
    const auto until = Clock::now() + longest_;
    for (;;) {
        assert(!queue_.empty());
        if (inside_ < limit_ && queue_.front() == ticket)
            return true;
        const auto idle = CoarseNow() - lastProgress_;
        const auto now = Clock::now();
        if (idle >= wait_ || now >= until)
            return false;
        // Woken by every query that comes out; else looks again when the
        // agent would count as held up.
        const auto left = std::chrono::duration_cast<Clock::duration>(wait_ - idle);
        // WaitUntil releases m_ while waiting. The extra millisecond makes the recheck land past
        // the held-up threshold rather than just before it.
        cv_.WaitUntil(m_, std::min(until, now + left + std::chrono::milliseconds(1)));
    }
}

uint32_t QueryGate::Waiting() {
    qv::MutexLock lock(m_);
    // Only a snapshot; it can change as soon as the lock is released.
    return uint32_t(queue_.size());
}

void QueryGate::Leave() {
    bool waiters;
    {
        qv::MutexLock lock(m_);
        assert(inside_ > 0);   // a query leaves only after it entered
        waiters = !queue_.empty();
        --inside_;
        // A query leaving counts as progress, which keeps waiters from giving up.
        lastProgress_ = CoarseNow();
    }
    // Every waiter looks: only the first in line takes the place.
    if (waiters)
        cv_.SignalAll();
}

ExtensionAgent::Outcome ExtensionAgent::Query(UINT requestType, std::vector<snmpber::VarBind>& bindings,
                                              int32_t& errorStatus, int32_t& errorIndex) {
    if (!gate_.Enter()) {
        Log(LogLevel::Debug, "extension agent %s: held up with requests inside; request refused", name_.c_str());
        return Outcome::Failed;
    }
    struct Leave {
        QueryGate& gate;
        ~Leave() { gate.Leave(); }
    } leave{gate_};
    // Declared after `leave`, so the list is done with before the gate is left.
    QueryList::Use list;
    if (!list.Fill(bindings))
        return Outcome::Failed;
    const UINT nIn = list.vbl().len;
    AsnInteger32 status = 0, index = 0;
    BOOL ok = FALSE;
    // The query runs on the calling thread without a deadline; running_ covers it for the
    // destructor.
    ++*running_;
    if (queryEx_) {
        // Each call through the Ex interface gets a new transaction number and no context.
        ok = queryEx_(requestType, ++transaction_, &list.vbl(), nullptr, &status, &index);
    } else if (requestType == SNMP_PDU_GET || requestType == SNMP_PDU_GETNEXT || requestType == SNMP_PDU_SET) {
        ok = query_(BYTE(requestType), &list.vbl(), &status, &index);
    } else {
        // Any other type, such as GetBulk or the Set test, undo and cleanup phases, is answered
        // TRUE without calling the agent. The bindings stay unchanged and the status is zero.
        ok = TRUE;   // the Set phases of an agent without them
    }
    --*running_;
    if (!ok) {
        LogPeer(PeerLine::AnsweredFalse, LogLevel::Warning, name_, "extension agent %s: request 0x%02X answered FALSE",
                name_.c_str(), requestType);
        return Outcome::Failed;
    }
    // Status and index are passed back even when the bindings then prove malformed.
    errorStatus = status;
    errorIndex = index;
    // The agent must answer with as many bindings as it was given. On failure `bindings` may be
    // partly overwritten.
    if (list.vbl().len != nIn || !ReadList(list.vbl(), bindings)) {
        LogPeer(PeerLine::MalformedAnswer, LogLevel::Warning, name_,
                "extension agent %s: malformed bindings in its answer", name_.c_str());
        return Outcome::Failed;
    }
    return Outcome::Ok;
}

ExtensionAgent::Outcome ExtensionAgent::Trap(TrapRecord& out, bool& more, Clock::time_point deadline) {
    more = false;
    if (!trap_)
        return Outcome::Failed;
    struct State {
        AsnList list;
        AsnObjectIdentifier enterprise{0, nullptr};
        AsnInteger32 generic = 0, specific = 0;
        AsnTimeticks stamp = 0;
        BOOL more = FALSE;
    };
    // The job writes into State, which stays alive in the job after a timeout. The AsnList inside
    // frees the bindings whenever State dies.
    auto st = std::make_shared<State>();
    auto trap = trap_;
    auto running = running_;
    ++*running;
    bool finished = pool_.Run(
        [st, trap, running] {
            st->more = trap(&st->enterprise, &st->generic, &st->specific, &st->stamp, &st->list.vbl);
            --*running;
        },
        deadline);
    if (!finished) {
        Log(LogLevel::Warning, "extension agent %s: SnmpExtensionTrap did not return in time", name_.c_str());
        // On timeout `more` stays false.
        return Outcome::TimedOut;
    }
    more = st->more;
    // FALSE from the agent means it has no trap to give.
    if (!st->more)
        return Outcome::Ok;
    // The enterprise OID stays the agent's; the bindings are ours to free.
    out = TrapRecord{};
    if (!OidFromAsn(st->enterprise, out.enterprise) || !st->list.Read(out.bindings)) {
        Log(LogLevel::Warning, "extension agent %s: malformed trap", name_.c_str());
        return Outcome::Failed;
    }
    out.genericTrap = st->generic;
    out.specificTrap = st->specific;
    out.timeStamp = st->stamp;
    return Outcome::Ok;
}

}  // namespace snmpsvc
