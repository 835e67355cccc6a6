// The main window's contact, walk, replies and traps.
#include "Treelume.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTreeWidget>

#include <memory>

#include <qtbridge/messageboxport.h>

#include <mibkit.h>

#include "statusbar.h"

namespace treelume {
namespace {

// Contact asks for the object after sysUpTime; a walk with no selected node starts from sysDescr.
constexpr char kSysUpTime[] = "1.3.6.1.2.1.1.3";
constexpr char kSysDescr[] = "1.3.6.1.2.1.1.1";

}  // namespace

bool TFormTL32::StartWinSnmp() {
    // Progress lines go to the result pane; message texts go to an information box.
    return treelume::StartWinSnmp(
        entity_.session, kMainWindowStartup, [this](const std::string& line) { WriteResult(line); },
        [this](const std::string& text) {
            qtbridge::MessageBoxPort::Current().Information(this, QLatin1String(kTitle),
                                                            QString::fromStdString(text));
        });
}

// Strict decimal: digits with an optional plus sign; negative numbers are
// refused like other non-numbers.
std::optional<smiUINT32> TFormTL32::ReadNumberField(QLineEdit* field) {
    const QString text = field->text();
    const QString trimmed = text.trimmed();
    bool ok = false;
    qlonglong n = trimmed.toLongLong(&ok, 10);
    // The minus check refuses text such as " -0 ", which would parse as 0. "+5" gives 5;
    // 3000000000 is refused even though smiUINT32 could hold it.
    if (ok && n >= 0 && n <= INT32_MAX && !trimmed.startsWith(QLatin1Char('-'))) return static_cast<smiUINT32>(n);
    ConversionError(text);
    return std::nullopt;
}

std::optional<int32_t> TFormTL32::ReadIntegerField(QLineEdit* field) {
    const QString text = field->text();
    bool ok = false;
    // Negative values and surrounding spaces are accepted; a value outside int32, such as
    // 3000000000, gets the same error box as text.
    qlonglong n = text.trimmed().toLongLong(&ok, 10);
    if (ok && n >= INT32_MIN && n <= INT32_MAX) return static_cast<int32_t>(n);
    ConversionError(text);
    return std::nullopt;
}

void TFormTL32::ConversionError(const QString& text) {
    qtbridge::MessageBoxPort::Current().Error(this, QLatin1String(kTitle),
                                              "'" + text + "' is not a valid integer value.");
}

std::optional<EntityPolicy> TFormTL32::ReadPolicy() {
    // Stops at the first bad field, so at most one error box is shown.
    std::optional<smiUINT32> retry = ReadNumberField(EditRetransmit);
    if (!retry) return std::nullopt;
    std::optional<smiUINT32> timeout = ReadNumberField(EditTimeout);
    if (!timeout) return std::nullopt;
    return EntityPolicy{*retry, *timeout};
}

bool TFormTL32::OpenSession() {
    // Starts true, so if the callback never runs the result is true. The result tells only whether
    // the fields were read, not whether a session opened.
    bool policyRead = true;
    treelume::OpenSession(entity_, [&]() -> std::optional<EntityPolicy> {
        std::optional<EntityPolicy> p = ReadPolicy();
        policyRead = p.has_value();
        return p;
    });
    return policyRead;
}

void TFormTL32::CloseSession() { treelume::CloseSession(entity_, CloseStyle::EveryHandle); }

bool TFormTL32::SendContactRequest() { return SendGetNext(entity_); }

bool TFormTL32::SendQuery(SnmpEntity& entity, bool show) {
    SendHooks hooks;
    // The query count grows for each PDU made, whether or not the status bar is updated.
    hooks.pduMade = [&] { ++queryCount_; };
    // The texts are made once the request is out: the OID asked stays the same.
    hooks.sent = [&] {
        if (!show) return;
        char text[200] = {};
        // The buffer holds 200 bytes but only 199 are offered, keeping a zero at the end. A failed
        // conversion shows a fixed marker instead of the OID.
        const QString oidText = SnmpOidToStr(&entity.currentOid.get(), 199, text) != SNMPAPI_FAILURE
                                    ? QString::fromLatin1(text)
                                    : QStringLiteral("*** TOO LARGE ***");
        StatusBar1->SetPanelText(0, "Query " + oidText + " ...");
        StatusBar1->SetPanelText(1, QString::number(queryCount_));
    };
    return SendGetNext(entity, hooks);
}

void TFormTL32::FormatVarBind(const smiOID& oid, const smiVALUE& value) { WriteResult(BindingLine(oid, value)); }

// Any open session is closed first, then reopened with the current fields, and a GetNext from
// sysUpTime is sent. A matching reply in WMSnmpNotify then moves the state to kContacted.
void TFormTL32::SpeedButtonContactClick() {
    SetState(kContacting);
    if (entity_.open) {
        CloseSession();
        WriteResult("Closing connection!");
    }
    WriteResult("");
    entity_.managerAddress = EditManager->text().toStdString();
    WriteResult("Local IP: " + entity_.managerAddress);
    // The agent comes from currentAgent_, not from the box's text.
    entity_.agentAddress = currentAgent_;
    WriteResult("Remote IP: " + entity_.agentAddress);
    entity_.communityOctets = EditCommunity->text().toStdString();
    entity_.window = SessionHandle();
    entity_.message = kMainSessionMessage;
    if (!OpenSession()) return;
    SetCurrentOid(entity_, kSysUpTime);
    entity_.stopOid.clear();
    // A request that cannot go out gets no answer and no time-out.
    if (!SendContactRequest()) SetState(kNotResponding);
}

// The walk's bound: the OID of the next node after the subtree of `node`.
void TFormTL32::FindStopBound(void* start) {
    // Climbs from the node through its parents until one has a next sibling, and that sibling's
    // OID becomes the bound. For example, 1.3.6.1.2.1.1 with sibling 1.3.6.1.2.1.2 bounds the walk
    // at 1.3.6.1.2.1.2. With no sibling anywhere up the chain, stopOid stays as the caller left
    // it.
    for (HMBKNODE node = static_cast<HMBKNODE>(start); node; node = MbkFindNodeParent(node)) {
        if (HMBKNODE next = MbkFindNodeNextSibling(node)) {
            smiUINT32 room[MBK_OID_ROOM];
            smiOID oid{0, room};
            if (MbkGetNodeOid(next, MBK_ATTR_OID, &oid)) entity_.stopOid.assign(room, room + oid.len);
            return;
        }
    }
}

void TFormTL32::SpeedButtonQueryClick() {
    SetState(kBrowsing);
    // The old OID is released before a new one is set, and the bound is cleared so a previous
    // walk's limit does not carry over.
    ReleaseCurrentOid(entity_);
    entity_.stopOid.clear();
    SetCurrentOid(entity_, kSysDescr);
    const QList<QTreeWidgetItem*> selected = MibTreeView->selectedItems();
    if (!selected.isEmpty()) {
        const QByteArray name = selected.first()->text(0).toUtf8();
        if (HMBKNODE node = MbkMapStrToNode(name.constData())) {
            smiUINT32 room[MBK_OID_ROOM];
            smiOID oid{0, room};
            if (MbkGetNodeOid(node, MBK_ATTR_OID, &oid)) SetCurrentOid(entity_, oid);
            // With Browse all checked, stopOid stays empty and the walk is not bounded by the
            // subtree.
            if (!CheckBoxBrowseAll->isChecked()) FindStopBound(node);
        }
    }
    if (!SendQuery(entity_, true)) SetState(kNotResponding);
}

void TFormTL32::SpeedButtonAbortClick() {
    // Acts only while contacting or browsing; in any other state nothing is cancelled.
    if (state_ == kContacting) {
        SetState(kNotContacted);
    } else if (state_ == kBrowsing) {
        SetState(kAborted);
    } else {
        return;
    }
    // The abandoned request must neither time out nor answer later.
    SnmpCancelMsg(entity_.session, entity_.lastRequestId);
    SnmpFreeEntity(entity_.agentEntity);
    // The freed agent entity is replaced by a new one for the same address, so the next contact or
    // walk has one.
    entity_.agentEntity = SnmpStrToEntity(entity_.session, entity_.agentAddress.c_str());
}

void TFormTL32::WMSnmpNotify(WPARAM wParam, LPARAM lParam) {
    // A nonzero wParam carries a transport notice; zero means a message is waiting to be received.
    if (wParam != 0) {
        // Only the time-out of the request last sent counts, and only while
        // it is awaited: one queued before Abort belongs to the abandoned walk.
        const bool awaiting = state_ == kContacting || state_ == kBrowsing;
        if (awaiting && wParam == SNMPAPI_TL_TIMEOUT && static_cast<int32_t>(lParam) == entity_.lastRequestId) {
            WriteResult("TIMEOUT");
            SetState(kNotResponding);
        }
        return;
    }
    ReceivedMessage m;
    if (SnmpRecvMsg(entity_.session, m.source.out(), m.destination.out(), m.context.out(), m.pdu.out()) !=
        SNMPAPI_SUCCESS)
        return;
    smiINT type = 0, errorStatus = 0, errorIndex = 0;
    smiINT32 requestId = 0;
    if (SnmpGetPduData(m.pdu.get(), &type, &requestId, &errorStatus, &errorIndex, m.list.out()) != SNMPAPI_SUCCESS)
        return;
    const bool trap = type == SNMP_PDU_V1TRAP || type == SNMP_PDU_TRAP;
    // Traps pass whatever their id; any other PDU must be a response to the last request. For
    // example, a late answer to a cancelled request has an older id and is dropped.
    if (!trap && (type != SNMP_PDU_RESPONSE || requestId != entity_.lastRequestId)) return;
    // A noSuchName answer ends the walk whatever the state, as SNMPv1 agents report the end of
    // their MIB this way.
    if (!trap && errorStatus == SNMP_ERROR_NOSUCHNAME) {
        SetState(kFinished);
        return;
    }
    // Replies and traps are ignored in the other states, such as not contacted, aborted or not
    // responding.
    if (state_ != kContacting && state_ != kContacted && state_ != kBrowsing && state_ != kFinished) return;
    if (trap) {
        PrintTrap(m.source.get(), m.list.get());
        return;
    }
    HandleReply(type, requestId, errorStatus, m.list.get());
}

void TFormTL32::PrintTrap(HSNMP_ENTITY source, HSNMP_VBL list) {
    WriteResult("** TRAP START **");
    char from[41] = {};
    // At most 40 characters fit with room for the terminator; on failure an empty sender is
    // printed.
    if (SnmpEntityToStr(source, 40, from) != SNMPAPI_SUCCESS) from[0] = 0;
    WriteResult(std::string("Trap received from: ") + from);
    const smiUINT32 count = SnmpCountVbl(list);
    // Variable bindings are numbered from 1.
    for (smiUINT32 i = 1; i <= count; ++i) {
        Binding b;
        if (SnmpGetVb(list, i, &b.oid, &b.value) == SNMPAPI_SUCCESS) FormatVarBind(b.oid, b.value);
    }
    WriteResult("** TRAP END **");
}

// A walk that goes on asks for the next binding before it shows this
// reply's: formatting them then overlaps the agent's answer instead of
// holding the request back. The lines and their order are the same.
void TFormTL32::HandleReply(int, int32_t, int errorStatus, HSNMP_VBL list) {
    // An error answer echoes the OID asked: asking again would never end.
    if (errorStatus != SNMP_ERROR_NOERROR && state_ == kBrowsing) {
        SetState(kFinished);
        return;
    }
    const smiUINT32 count = SnmpCountVbl(list);
    // With a count of 0 both arrays are empty and only the state checks below run.
    std::unique_ptr<Binding[]> bindings(new Binding[count]);
    std::unique_ptr<WalkStep[]> steps(new WalkStep[count]);
    // Without the binding asked for, the next request would be this one again.
    bool stalled = count == 0 && state_ == kBrowsing, finishes = false;
    for (smiUINT32 i = 0; i < count; ++i) {
        Binding& b = bindings[i];
        // Each binding starts as Skip, so one that cannot be read, or that comes after a stall, is
        // never shown.
        steps[i] = WalkStep::Skip;
        if (SnmpGetVb(list, i + 1, &b.oid, &b.value) != SNMPAPI_SUCCESS) {
            stalled = stalled || (i == 0 && state_ == kBrowsing);
            continue;
        }
        const WalkStep step =
            ClassifyWalkBinding(b.oid, i == 0 && state_ == kBrowsing, entity_.currentOid.get(), entity_.stopOid);
        // The first binding's OID becomes the starting point of the next GetNext.
        if (i == 0) SetCurrentOid(entity_, b.oid);
        stalled = stalled || step == WalkStep::Stalled;
        if (stalled) continue;
        steps[i] = step;
        finishes = finishes || step == WalkStep::Past;
    }
    const bool next = !stalled && !finishes && state_ == kBrowsing;
    // A request is only sent while still browsing with no stall and no binding past the bound; it
    // goes out before the bindings are shown.
    const bool sent = next && SendQuery(entity_, true);
    for (smiUINT32 i = 0; i < count; ++i) {
        if (steps[i] == WalkStep::Show) FormatVarBind(bindings[i].oid, bindings[i].value);
        // A binding past the bound sets kFinished in place, so lines shown before it keep their
        // order.
        if (steps[i] == WalkStep::Past) SetState(kFinished);
    }
    // A stall overrides the others. A contact reply marks the agent contacted, and a walk request
    // that could not go out marks it not responding.
    if (stalled) {
        SetState(kFinished);
    } else if (state_ == kContacting) {
        SetState(kContacted);
    } else if (next && !sent) {
        SetState(kNotResponding);
    }
}

}  // namespace treelume
