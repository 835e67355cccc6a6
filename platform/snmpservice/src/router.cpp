/*
 * Routes the bindings of SNMP requests to extension agents by OID view and builds the answer.
 * AddView keeps views_ sorted and disjoint, so Owner finds at most one agent for a name and
 * GetNext can walk the views in OID order. Get, GetNext and GetBulk ask each agent for one binding
 * at a time. Before each call they store the binding's position in the request's progress counter
 * and check the request's deadline. A Set groups its bindings by agent and runs the test, commit,
 * undo and cleanup phases. Error statuses are mapped to the form of the request's version.
 */
#include "router.h"

#include "log.h"

#include <algorithm>
#include <cassert>
#include <optional>

namespace snmpsvc {

using snmpber::Syntax;
using snmpber::Value;
using snmpber::VarBind;
using Outcome = ExtensionAgent::Outcome;

namespace {

// Size of a BER length field. The short form below 0x80 takes one byte. The long form takes one
// byte plus one per length byte: 300 (0x12C) runs k 1→2→3 and gives 3.
size_t LengthOfLength(size_t n) {
    if (n < 0x80)
        return 1;
    size_t k = 1;
    while (n) {
        ++k;
        n >>= 8;
    }
    return k;
}

// A tag byte, the length field, then the content.
size_t Tlv(size_t content) {
    return 1 + LengthOfLength(content) + content;
}

// Counts base-128 digits: 200 is at least 0x80, so it takes 2 bytes (200, then 1).
size_t SubIdSize(uint32_t v) {
    size_t n = 1;
    while (v >= 0x80) {
        ++n;
        v >>= 7;
    }
    return n;
}

size_t OidContent(const Oid& o) {
    if (o.size() < 2)
        return 1;
    size_t n = SubIdSize(o[0] * 40 + o[1]);
    for (size_t i = 2; i < o.size(); ++i)
        n += SubIdSize(o[i]);
    return n;
}

// Minimal two's-complement length: 128 needs 2 bytes (0x00 0x80), -128 needs 1, and -129 needs 2
// because the arithmetic shift leaves -1.
size_t IntContent(int64_t v) {
    size_t n = 1;
    while (v > 127 || v < -128) {
        ++n;
        v >>= 8;
    }
    return n;
}

// Unsigned values are encoded as INTEGER content, so a set top bit needs a leading zero byte: 255
// takes 2 bytes.
size_t UnsignedContent(uint64_t v) {
    size_t n = 1;
    while (v > 127) {
        ++n;
        v >>= 8;
    }
    return n;
}

// Any syntax not listed, including Null and the three exceptions, is sized as a tag with a zero
// length, which is 2 bytes.
size_t ValueSize(const Value& v) {
    switch (v.syntax) {
    case Syntax::Integer:
        return Tlv(IntContent(v.integer));
    case Syntax::Counter32:
    case Syntax::Gauge32:
    case Syntax::TimeTicks:
    case Syntax::UInteger32:
        return Tlv(UnsignedContent(v.unsigned32));
    case Syntax::Counter64:
        return Tlv(UnsignedContent(v.counter64));
    case Syntax::Oid:
        return Tlv(OidContent(v.oid));
    case Syntax::Bits:
    case Syntax::OctetString:
    case Syntax::IpAddress:
    case Syntax::Opaque:
    case Syntax::NsapAddr:
        return Tlv(v.bytes.size());
    default:
        return 2;
    }
}

bool IsException(const Value& v) {
    return v.syntax == Syntax::NoSuchObject || v.syntax == Syntax::NoSuchInstance ||
           v.syntax == Syntax::EndOfMibView;
}

// An SNMPv1 agent's status in a v2c Set answer.
int32_t ToV2SetStatus(int32_t s) {
    switch (s) {
    case SNMP_ERRORSTATUS_NOSUCHNAME:
        return SNMP_ERRORSTATUS_NOCREATION;
    case SNMP_ERRORSTATUS_BADVALUE:
        return SNMP_ERRORSTATUS_WRONGVALUE;
    case SNMP_ERRORSTATUS_READONLY:
        return SNMP_ERRORSTATUS_NOTWRITABLE;
    default:
        // Only failing statuses reach this mapping. Codes 1 to 18 pass through unchanged, and
        // anything else becomes genErr.
        return (s >= 1 && s <= 18) ? s : SNMP_ERRORSTATUS_GENERR;
    }
}

// errorIndex is 1-based, so binding position 0 gives errorIndex 1. The request's own bindings are
// echoed, and a v1 request has its status mapped to one SNMPv1 has.
RouterResponse ErrorResponse(const RouterRequest& rq, int32_t status, size_t index) {
    RouterResponse r;
    r.errorStatus = rq.version == snmpber::kVersion1 ? ToV1Status(status) : status;
    r.errorIndex = int32_t(index + 1);
    r.bindings = rq.bindings;
    return r;
}

// A relaxed store is enough because the value is only read to name a binding in an overdue answer.
// Without a progress pointer nothing is recorded.
void Mark(const RouterRequest& rq, size_t index) {
    if (rq.progress)
        rq.progress->store(int32_t(index), std::memory_order_relaxed);
}

VarBind Exception(const Oid& oid, Syntax s) {
    VarBind vb;
    vb.oid = oid;
    vb.value = Value::Exception(s);
    return vb;
}

}  // namespace

// A binding's SEQUENCE is its OID TLV plus its value TLV, wrapped in one more header.
size_t EncodedBindingSize(const VarBind& vb) {
    return Tlv(Tlv(OidContent(vb.oid)) + ValueSize(vb.value));
}

// Maps each status to the SNMPv1 one closest to it: notWritable or noAccess becomes noSuchName,
// wrongLength becomes badValue, and any code not listed becomes genErr.
int32_t ToV1Status(int32_t s) {
    switch (s) {
    case SNMP_ERRORSTATUS_NOERROR:
    case SNMP_ERRORSTATUS_TOOBIG:
    case SNMP_ERRORSTATUS_NOSUCHNAME:
    case SNMP_ERRORSTATUS_BADVALUE:
    case SNMP_ERRORSTATUS_READONLY:
    case SNMP_ERRORSTATUS_GENERR:
        return s;
    case SNMP_ERRORSTATUS_NOACCESS:
    case SNMP_ERRORSTATUS_NOCREATION:
    case SNMP_ERRORSTATUS_NOTWRITABLE:
    case SNMP_ERRORSTATUS_INCONSISTENTNAME:
    case SNMP_ERRORSTATUS_AUTHORIZATIONERROR:
        return SNMP_ERRORSTATUS_NOSUCHNAME;
    case SNMP_ERRORSTATUS_WRONGTYPE:
    case SNMP_ERRORSTATUS_WRONGLENGTH:
    case SNMP_ERRORSTATUS_WRONGENCODING:
    case SNMP_ERRORSTATUS_WRONGVALUE:
    case SNMP_ERRORSTATUS_INCONSISTENTVALUE:
        return SNMP_ERRORSTATUS_BADVALUE;
    default:
        return SNMP_ERRORSTATUS_GENERR;
    }
}

// Empty roots and a null agent are refused. Example: agent A holds 1.3.6.1.4.1.9 and adds
// 1.3.6.1.4.1. The old view is found as an overlap of the same agent, is removed as narrower, and
// the wider root is inserted in its place.
bool Router::AddView(const Oid& root, AgentLink* agent) {
    if (root.empty() || !agent)
        return false;
    // Finds the first view that overlaps the new root in either direction, whether one root holds
    // the other or both are equal.
    for (auto it = views_.begin(); it != views_.end(); ++it) {
        const bool overlaps = IsPrefix(it->root, root) || IsPrefix(root, it->root);
        if (!overlaps)
            continue;
        // An overlap with another agent's view refuses the new one.
        if (it->agent != agent) {
            Log(LogLevel::Warning, "view %s of %s overlaps view %s of %s: skipped", OidText(root).c_str(),
                agent->name().c_str(), OidText(it->root).c_str(), it->agent->name().c_str());
            return false;
        }
        // The new root lies inside, or equals, a view of the same agent, so nothing changes.
        if (IsPrefix(it->root, root))
            return true;   // already covered
        // The new view holds this one (and maybe more of the same agent's).
        views_.erase(std::remove_if(views_.begin(), views_.end(),
                                    [&](const View& v) { return v.agent == agent && IsPrefix(root, v.root); }),
                     views_.end());
        // Only the first overlap is handled here. Other agents' views inside a wider root are
        // checked below.
        break;
    }
    // A wider view may cover another agent's view that was not met above.
    for (const auto& v : views_) {
        // A wider new root that holds another agent's view is refused.
        if (IsPrefix(root, v.root) && v.agent != agent) {
            Log(LogLevel::Warning, "view %s of %s overlaps view %s of %s: skipped", OidText(root).c_str(),
                agent->name().c_str(), OidText(v.root).c_str(), v.agent->name().c_str());
            return false;
        }
    }
    // Inserting at lower_bound keeps views_ sorted by CompareOid. With overlaps removed or
    // refused, views_ also stays disjoint, which Owner and GetNext rely on.
    auto pos = std::lower_bound(views_.begin(), views_.end(), root,
                                [](const View& v, const Oid& o) { return CompareOid(v.root, o) < 0; });
    views_.insert(pos, View{root, agent});
    assert(ViewsOrderedAndDisjoint());
    return true;
}

bool Router::ViewsOrderedAndDisjoint() const {
    for (size_t i = 1; i < views_.size(); ++i) {
        const Oid& a = views_[i - 1].root;
        const Oid& b = views_[i].root;
        if (CompareOid(a, b) >= 0 || IsPrefix(a, b))
            return false;
    }
    return true;
}

// Linear scan. With disjoint views at most one root is a prefix of `oid`, so the first match is
// the only one.
const Router::View* Router::Owner(const Oid& oid) const {
    for (const auto& v : views_) {
        if (IsPrefix(v.root, oid))
            return &v;
    }
    return nullptr;
}

RouterResponse Router::Handle(const RouterRequest& rq) {
    switch (rq.pduType) {
    case snmpber::kGet:
        return Get(rq);
    case snmpber::kGetNext:
        return GetNextPdu(rq);
    case snmpber::kGetBulk:
        if (rq.version != snmpber::kVersion1)
            return GetBulk(rq);
        // GetBulk in an SNMPv1 request falls through to the genErr answer below.
        break;
    case snmpber::kSet:
        return Set(rq);
    default:
        break;
    }
    // Unsupported PDU types get genErr with errorIndex 0 and the request's bindings echoed.
    RouterResponse r;
    r.errorStatus = SNMP_ERRORSTATUS_GENERR;
    r.bindings = rq.bindings;
    return r;
}

// Each binding is sent to its agent on its own, so an agent's error lands at that binding's own
// index.
RouterResponse Router::Get(const RouterRequest& rq) {
    const bool v1 = rq.version == snmpber::kVersion1;
    RouterResponse r;
    r.bindings.reserve(rq.bindings.size());
    for (size_t i = 0; i < rq.bindings.size(); ++i) {
        const Oid& oid = rq.bindings[i].oid;
        const View* view = Owner(oid);
        // With no view, v1 fails the whole request with noSuchName at this index, while v2c
        // answers noSuchObject for this binding and goes on.
        if (!view) {
            if (v1)
                return ErrorResponse(rq, SNMP_ERRORSTATUS_NOSUCHNAME, i);
            r.bindings.push_back(Exception(oid, Syntax::NoSuchObject));
            continue;
        }
        // Progress is recorded before the deadline check, so an overdue answer names this binding.
        Mark(rq, i);
        if (Clock::now() >= rq.deadline)
            return ErrorResponse(rq, SNMP_ERRORSTATUS_GENERR, i);
        std::vector<VarBind> one{VarBind{oid, Value::Null()}};
        int32_t status = 0, index = 0;
        Outcome o = view->agent->Query(SNMP_PDU_GET, one, status, index);
        // Any outcome other than Ok ends the request as genErr at this binding.
        if (o != Outcome::Ok)
            return ErrorResponse(rq, SNMP_ERRORSTATUS_GENERR, i);
        // The agent's noSuchName becomes noSuchInstance in v2c, since the name lies inside one of
        // its views.
        if (status == SNMP_ERRORSTATUS_NOSUCHNAME) {
            if (v1)
                return ErrorResponse(rq, status, i);
            r.bindings.push_back(Exception(oid, Syntax::NoSuchInstance));
            continue;
        }
        // Other agent errors pass through in v1 and become genErr in v2c.
        if (status != 0)
            return ErrorResponse(rq, v1 ? status : SNMP_ERRORSTATUS_GENERR, i);
        // The requested OID is kept rather than any OID the agent wrote back.
        VarBind vb{oid, std::move(one[0].value)};
        // SNMPv1 cannot carry exception values or Counter64, so either one answers noSuchName.
        if (v1 && (IsException(vb.value) || vb.value.syntax == Syntax::Counter64))
            return ErrorResponse(rq, SNMP_ERRORSTATUS_NOSUCHNAME, i);
        r.bindings.push_back(std::move(vb));
    }
    return r;
}

// Walks views_ in OID order from `from`: views wholly before it are skipped, and later views are
// asked starting from their roots. An agent is asked again from each answer it gives until it
// returns a usable binding strictly after the query and inside its view. Otherwise the next view
// is tried. The result is End when no view yields a binding, and Error on a failed call or an
// agent error.
Router::NextResult Router::GetNext(const Oid& from, bool v1, Clock::time_point deadline, NextScratch& room) {
    NextResult res;
    // One binding, asked and answered in place in the caller's room.
    std::vector<VarBind>& one = room.one;
    Oid& q = room.q;
    for (const auto& view : views_) {
        // `before` holds when `from` sorts ahead of the root. For example, from 1.3.6 and root
        // 1.3.6.1.4 start the query at the root. Otherwise `from` must lie inside the view, and
        // the query starts at `from`.
        const bool before = CompareOid(from, view.root) < 0;
        if (!before && !IsPrefix(view.root, from))
            continue;   // this view lies wholly before `from`
        q = before ? view.root : from;
        for (;;) {
            // The binding is reset each round because the agent rewrites it in place.
            one.resize(1);
            one[0].oid = q;
            one[0].value.Clear();
            int32_t status = 0, index = 0;
            // The deadline is checked before every agent call, including the steps over skipped
            // values.
            if (Clock::now() >= deadline) {
                res.kind = Next::Error;
                res.status = SNMP_ERRORSTATUS_GENERR;
                return res;
            }
            Outcome o = view.agent->Query(SNMP_PDU_GETNEXT, one, status, index);
            if (o != Outcome::Ok) {
                res.kind = Next::Error;
                res.status = SNMP_ERRORSTATUS_GENERR;
                return res;
            }
            // noSuchName means this agent has nothing after q, so the next view answers.
            if (status == SNMP_ERRORSTATUS_NOSUCHNAME)
                break;
            // Any other agent status ends the walk, and the status is kept for the error answer.
            if (status != 0) {
                res.kind = Next::Error;
                res.status = status;
                return res;
            }
            const VarBind& vb = one[0];
            // Past the view (the agent's end-of-view OID among them), or not
            // moving forward: the next view answers.
            if (!IsPrefix(view.root, vb.oid) || CompareOid(vb.oid, q) <= 0 ||
                vb.value.syntax == Syntax::EndOfMibView)
                break;
            // What SNMPv1 cannot carry is stepped over.
            if (IsException(vb.value) || (v1 && vb.value.syntax == Syntax::Counter64)) {
                // Moving q to the skipped OID guarantees progress, since a later answer must sort
                // after it.
                q = vb.oid;
                continue;
            }
            res.kind = Next::Found;
            res.vb = vb;   // a copy: the room keeps its arrays
            return res;
        }
    }
    res.kind = Next::End;
    return res;
}

// Each binding walks from its own OID independently. One scratch room serves all of them so its
// vectors are reused.
RouterResponse Router::GetNextPdu(const RouterRequest& rq) {
    const bool v1 = rq.version == snmpber::kVersion1;
    RouterResponse r;
    NextScratch room;
    for (size_t i = 0; i < rq.bindings.size(); ++i) {
        Mark(rq, i);
        NextResult n = GetNext(rq.bindings[i].oid, v1, rq.deadline, room);
        if (n.kind == Next::Error)
            return ErrorResponse(rq, n.status, i);
        // With nothing after the name, v1 fails with noSuchName at this index, while v2c puts
        // endOfMibView under the requested OID.
        if (n.kind == Next::End) {
            if (v1)
                return ErrorResponse(rq, SNMP_ERRORSTATUS_NOSUCHNAME, i);
            r.bindings.push_back(Exception(rq.bindings[i].oid, Syntax::EndOfMibView));
            continue;
        }
        r.bindings.push_back(std::move(n.vb));
    }
    return r;
}

// Non-repeaters get one GetNext each. Then each round moves every repeater one step on from where
// it last was, for at most maxRepetitions rounds, as long as the encoded bindings fit bulkBudget.
RouterResponse Router::GetBulk(const RouterRequest& rq) {
    RouterResponse r;
    const size_t n = rq.bindings.size();
    // nonRepeaters is clamped to 0..n and a negative maxRepetitions becomes 0. With 3 bindings and
    // nonRepeaters 5, all three are non-repeaters and no repetitions run.
    const size_t nonRep = size_t(std::clamp<int64_t>(rq.nonRepeaters, 0, int64_t(n)));
    const int64_t maxRep = std::max<int32_t>(rq.maxRepetitions, 0);
    size_t used = 0;
    NextScratch room;
    // `fits` adds a binding's size only when it stays within the budget, so `used` always equals
    // the size of what was pushed.
    auto fits = [&](const VarBind& vb) {
        size_t s = EncodedBindingSize(vb);
        if (used + s > rq.bulkBudget)
            return false;
        used += s;
        return true;
    };
    // Walks as v2c, with Counter64 allowed, because Handle refuses GetBulk for v1. On error it
    // stores the error answer in r for the caller to return.
    auto next = [&](const Oid& from, size_t index, VarBind& out) -> bool {
        Mark(rq, index);
        NextResult x = GetNext(from, false, rq.deadline, room);
        if (x.kind == Next::Error) {
            r = ErrorResponse(rq, x.status, index);
            return false;
        }
        // When nothing lies further, the answer is endOfMibView under the OID walked from.
        out = x.kind == Next::Found ? std::move(x.vb) : Exception(from, Syntax::EndOfMibView);
        return true;
    };
    for (size_t i = 0; i < nonRep; ++i) {
        VarBind vb;
        if (!next(rq.bindings[i].oid, i, vb))
            return r;
        if (!fits(vb)) {
            r.errorStatus = SNMP_ERRORSTATUS_TOOBIG;   // not even the non-repeaters fit
            r.bindings.clear();
            return r;
        }
        r.bindings.push_back(std::move(vb));
    }
    const size_t reps = n - nonRep;
    std::vector<Oid> cur;
    // `ended` marks repeaters that reached endOfMibView. Later rounds repeat endOfMibView for them
    // without calling an agent, so every round keeps one binding per repeater.
    std::vector<bool> ended(reps, false);
    for (size_t j = 0; j < reps; ++j)
        cur.push_back(rq.bindings[nonRep + j].oid);
    // Zero repeaters or zero maxRepetitions skip the rounds entirely.
    for (int64_t round = 0; round < maxRep && reps; ++round) {
        size_t endedCount = 0;
        for (size_t j = 0; j < reps; ++j) {
            VarBind vb;
            if (ended[j]) {
                vb = Exception(cur[j], Syntax::EndOfMibView);
            } else if (!next(cur[j], nonRep + j, vb)) {
                return r;
            }
            if (vb.value.syntax == Syntax::EndOfMibView)
                ended[j] = true;
            // A repetition that does not fit cuts the answer short without an error. Only an
            // answer with no bindings at all becomes tooBig.
            if (!fits(vb)) {
                if (r.bindings.empty())
                    r.errorStatus = SNMP_ERRORSTATUS_TOOBIG;
                return r;
            }
            // The next round continues after the OID just returned. For an ended repeater the OID
            // stays at its last value.
            cur[j] = vb.oid;
            r.bindings.push_back(std::move(vb));
            if (ended[j])
                ++endedCount;
        }
        // Once every repeater has ended, further rounds would only add endOfMibView. With two
        // repeaters that both end in round 3, the answer stops there with 6 repeated bindings.
        if (endedCount == reps)
            break;
    }
    return r;
}

namespace {

// The error answer for a failed phase of `g`: the agent's index names one
// of the group's bindings, else its first.
RouterResponse SetFailure(const RouterRequest& rq, const SetGroup& g, int32_t status, int32_t index) {
    const bool v1 = rq.version == snmpber::kVersion1;
    // The agent's index is 1-based within the group. With positions {0,3,5}, index 2 names request
    // position 3, which is reported as errorIndex 4. Zero or an out-of-range index falls back to
    // the group's first position.
    size_t pos = (index >= 1 && size_t(index) <= g.positions.size()) ? g.positions[size_t(index) - 1]
                                                                     : g.positions.front();
    // v1 keeps the agent's status, which ErrorResponse then maps. v2c maps it to a Set-specific
    // status first.
    return ErrorResponse(rq, v1 ? status : ToV2SetStatus(status), pos);
}

// One phase call on a copy of the group's bindings.
Outcome SetPhase(const SetGroup& g, UINT phase, std::vector<VarBind>& bindings, int32_t& status, int32_t& index) {
    // The bindings are refilled from the group for each phase, so an agent's rewrite in one phase
    // never feeds the next.
    bindings = g.bindings;
    status = index = 0;
    return g.agent->Query(phase, bindings, status, index);
}

// Ends the Set for every agent that was tested, whatever the outcome.
void CleanUpSet(const std::vector<const SetGroup*>& tested) {
    // Cleanup goes only to agents that were tested, after testing and committing have finished or
    // failed. Its outcome is ignored.
    for (const SetGroup* g : tested) {
        std::vector<VarBind> b;
        int32_t s = 0, x = 0;
        SetPhase(*g, SNMP_EXTENSION_SET_CLEANUP, b, s, x);
    }
}

// Tests every agent that has the phases before anything is stored; the
// error answer when one refuses or the bound has passed.
std::optional<RouterResponse> TestSet(const RouterRequest& rq, const std::vector<SetGroup>& groups,
                                      std::vector<const SetGroup*>& tested) {
    // Agents without Set phases are not tested and are first asked at commit.
    for (const SetGroup& g : groups) {
        if (!g.agent->hasSetPhases())
            continue;
        tested.push_back(&g);
        // Progress names the group's first binding in the request.
        Mark(rq, g.positions.front());
        if (Clock::now() >= rq.deadline)
            return SetFailure(rq, g, SNMP_ERRORSTATUS_GENERR, 0);
        std::vector<VarBind> b;
        int32_t s = 0, x = 0;
        Outcome o = SetPhase(g, SNMP_EXTENSION_SET_TEST, b, s, x);
        if (o != Outcome::Ok || s != 0)
            return SetFailure(rq, g, o == Outcome::Ok ? s : SNMP_ERRORSTATUS_GENERR, x);
    }
    return std::nullopt;
}

// Undoes the commits made so far; undoFailed when one cannot be undone.
void UndoSet(const RouterRequest& rq, const std::vector<SetGroup>& groups, size_t committed, RouterResponse& r) {
    // Only the groups before the failed one are undone, in group order. Agents without Set phases
    // are skipped.
    for (size_t i = 0; i < committed; ++i) {
        const SetGroup& c = groups[i];
        if (!c.agent->hasSetPhases())
            continue;
        std::vector<VarBind> b;
        int32_t s = 0, x = 0;
        if (SetPhase(c, SNMP_EXTENSION_SET_UNDO, b, s, x) != Outcome::Ok || s != 0) {
            LogPeer(PeerLine::UndoFailed, LogLevel::Warning, c.agent->name(),
                    "extension agent %s: undo of a Set failed", c.agent->name().c_str());
            // In v2c an undo failure replaces the commit's error status with undoFailed, while the
            // errorIndex still names the failed commit. v1 keeps the commit's error.
            if (rq.version != snmpber::kVersion1)
                r.errorStatus = SNMP_ERRORSTATUS_UNDOFAILED;
        }
    }
}

// Commits each group in turn, keeping each agent's answer; on a failure
// the groups committed before it are undone and the error answer given.
std::optional<RouterResponse> CommitSet(const RouterRequest& rq, std::vector<SetGroup>& groups) {
    // Commits begin without a deadline check. Once testing passes, every group is asked in turn
    // until one fails.
    for (size_t i = 0; i < groups.size(); ++i) {
        SetGroup& g = groups[i];
        int32_t s = 0, x = 0;
        Mark(rq, g.positions.front());
        // g.answer receives the agent's rewritten bindings, which MergeSet copies into the answer.
        Outcome o = SetPhase(g, SNMP_EXTENSION_SET_COMMIT, g.answer, s, x);
        if (o != Outcome::Ok || s != 0) {
            RouterResponse r = SetFailure(rq, g, o == Outcome::Ok ? s : SNMP_ERRORSTATUS_GENERR, x);
            UndoSet(rq, groups, i, r);
            return r;
        }
    }
    return std::nullopt;
}

// The request's bindings with the values the agents answered.
RouterResponse MergeSet(const RouterRequest& rq, const std::vector<SetGroup>& groups) {
    // Each value comes from its agent's answer. A position beyond the length of that answer keeps
    // the value from the request.
    RouterResponse r;
    r.bindings = rq.bindings;
    for (const SetGroup& g : groups) {
        for (size_t k = 0; k < g.positions.size() && k < g.answer.size(); ++k)
            r.bindings[g.positions[k]].value = g.answer[k].value;
    }
    return r;
}

}  // namespace

// Groups form in the order agents first appear, and within a group bindings keep their request
// order; positions[k] is the request position of bindings[k].
std::optional<RouterResponse> Router::GroupByAgent(const RouterRequest& rq, std::vector<SetGroup>& groups) const {
    const bool v1 = rq.version == snmpber::kVersion1;
    for (size_t i = 0; i < rq.bindings.size(); ++i) {
        const VarBind& vb = rq.bindings[i];
        const View* view = Owner(vb.oid);
        // Unowned names answer noSuchName in v1 and noAccess in v2c, before any agent is asked.
        if (!view)   // outside every view
            return ErrorResponse(rq, v1 ? SNMP_ERRORSTATUS_NOSUCHNAME : SNMP_ERRORSTATUS_NOACCESS, i);
        // Exception values cannot be stored, so they answer badValue in v1 and wrongType in v2c.
        if (IsException(vb.value))
            return ErrorResponse(rq, v1 ? SNMP_ERRORSTATUS_BADVALUE : SNMP_ERRORSTATUS_WRONGTYPE, i);
        auto g = std::find_if(groups.begin(), groups.end(), [&](const SetGroup& x) { return x.agent == view->agent; });
        // A linear search, since a Set names only a few agents.
        if (g == groups.end())
            g = groups.insert(groups.end(), SetGroup{view->agent, {}, {}, {}});
        g->positions.push_back(i);
        g->bindings.push_back(vb);
    }
    return std::nullopt;
}

// Tests every agent that has Set phases, then commits all groups. Cleanup runs for the tested
// agents in every case, and the agents' answers are merged only when everything succeeds.
RouterResponse Router::Set(const RouterRequest& rq) {
    std::vector<SetGroup> groups;   // in the order the agents first appear
    if (auto error = GroupByAgent(rq, groups))
        return *error;
    std::vector<const SetGroup*> tested;
    std::optional<RouterResponse> error = TestSet(rq, groups, tested);
    // Commits run only when every test passed.
    if (!error)
        error = CommitSet(rq, groups);
    CleanUpSet(tested);
    return error ? *error : MergeSet(rq, groups);
}

}  // namespace snmpsvc
