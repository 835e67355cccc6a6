// The console against net-snmp's tools and datagrams of the project's codec.
#include "fixture.h"

#include "StaticFunctions.h"

#include <snmpber/ber.h>

#include <qtbridge/framepacer.h>
#include <qtbridge/paintcounter.h>
#include <registry/inifile.h>

#include <QGuiApplication>
#include <QMenu>
#include <QScreen>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QTreeWidgetItemIterator>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

using pealixtest::Pealix;

namespace {

using snmpber::Syntax;
using snmpber::Value;

// sysUpTime.0, snmpTrapOID.0 and the linkUp trap OID, under the names the expected trees show for
// them.
const snmpber::Oid kSysUpTime0 = {1, 3, 6, 1, 2, 1, 1, 3, 0};
const snmpber::Oid kTrapOid0 = {1, 3, 6, 1, 6, 3, 1, 1, 4, 1, 0};
const snmpber::Oid kLinkUp = {1, 3, 6, 1, 6, 3, 1, 1, 5, 4};

// Fails the test if the codec reports an error, but still returns whatever was written.
std::vector<uint8_t> Encode(const snmpber::Message& m) {
    std::vector<uint8_t> out;
    EXPECT_EQ(snmpber::encode(m, out), snmpber::Error::None);
    return out;
}

// A message with community "public" and request id 17; status is non-zero only in the noSuchName
// case, which sends 2.
snmpber::Message V2(uint8_t type, std::vector<snmpber::VarBind> bindings, int32_t status = 0) {
    snmpber::Message m;
    m.community = {'p', 'u', 'b', 'l', 'i', 'c'};
    m.pduType = type;
    m.requestId = 17;
    m.errorStatus = status;
    m.bindings = std::move(bindings);
    return m;
}

// 123 ticks, which the console shows as "0 days 00h:00m:01s.23th".
snmpber::VarBind UpTime() { return {kSysUpTime0, Value::Unsigned(Syntax::TimeTicks, 123)}; }
snmpber::VarBind TrapOid(snmpber::Oid oid = kLinkUp) { return {kTrapOid0, Value::ObjectId(std::move(oid))}; }

std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

class Console : public Pealix {
protected:
    // A module already loaded by an earlier test in the same process is accepted.
    void SetUp() override {
        Pealix::SetUp();
        ASSERT_TRUE(MbkLoadModule("QUORVIX-TEST-V1-MIB") || MbkGetLastError() == MBK_ERR_ALREADY_LOADED);
    }
    // The first two lines of a notification; a case without binding 1 writes its first line
    // itself, since this adds the time stamp line.
    std::string Head(const char* title) const {
        return std::string(title) + " received from: 127.0.0.1 at TIME\r\n"
               "  Time stamp: 0 days 00h:00m:01s.23th\r\n";
    }
    // The agent line ends in the given protocol text, which is empty when the version is unknown;
    // the manager line carries the receiver's own trap port.
    std::string Addresses(const char* protocol) const {
        const std::string port = std::to_string(trapPort);
        return std::string("  Agent address: 127.0.0.1 Port: P Transport: IP/UDP") + protocol + "\r\n" +
               "  Manager address: 127.0.0.1 Port: " + port + " Transport: IP/UDP\r\n" +
               "  Community: public\r\n";
    }
    // Waits until at least n notifications were shown, then requires exactly n, so an extra
    // notification fails the check.
    bool Received(int64_t n) {
        return RunUntil([&] { return console->notificationCount() >= n; }) && console->notificationCount() == n;
    }
    QTreeWidgetItem* Top(int i) const { return console->NotifyTreeView->topLevelItem(i); }
};

// The image, selected image and overlay, in the order of the last three arguments of the console's
// node calls.
std::vector<int> Icons(const QTreeWidgetItem* item) {
    return {item->data(0, kImageRole).toInt(), item->data(0, kSelectedImageRole).toInt(),
            item->data(0, kOverlayRole).toInt()};
}

}  // namespace

// A v2c linkUp from snmptrap with three varbinds makes five bindings in all. With every option on
// by default, it brings one beep, a blinking icon, a tip with the count and a shown console.
TEST_F(Console, SnmptrapV2cLinkUp) {
    MakeForms();
    ASSERT_NE(console->session(), 0u);
    EXPECT_TRUE(boxes.Boxes().empty());
    EXPECT_TRUE(console->isHidden());
    auto r = RunTool({"snmptrap", "-v2c", "-c", "public"},
                     {"123", "1.3.6.1.6.3.1.1.5.4", "1.3.6.1.2.1.2.2.1.1.2", "i", "2", "1.3.6.1.2.1.2.2.1.7.2", "i",
                      "1", "1.3.6.1.2.1.2.2.1.2.2", "s", "eth0"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(Received(1));

    EXPECT_EQ(FullTreeMasked(), Head("linkUp notification") +
                                    Addresses(" Protocol: SNMPv2c Notification") +
                                    "  Bindings (5)\r\n"
                                    "    Binding #1: sysUpTime.0 *** (timeticks) 0 days 00h:00m:01s.23th\r\n"
                                    "    Binding #2: snmpTrapOID.0 *** (oid) linkUp\r\n"
                                    "    Binding #3: ifIndex.2 *** (int32) 2\r\n"
                                    "    Binding #4: ifAdminStatus.2 *** (int32) up(1)\r\n"
                                    "    Binding #5: ifDescr.2 *** (octets) eth0\r\n");
    QTreeWidgetItem* top = Top(0);
    EXPECT_EQ(Icons(top), (std::vector<int>{29, 25, -1}));
    const std::vector<std::vector<int>> details = {{40, 40, -1}, {14, 14, -1}, {8, 8, -1}, {41, 41, -1}, {0, 1, -1}};
    ASSERT_EQ(top->childCount(), 5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(Icons(top->child(i)), details[static_cast<size_t>(i)]) << i;
    QTreeWidgetItem* bindings = top->child(4);
    // sysUpTime.0 is a scalar and ifIndex.2 a column, so each gets its own icon pair.
    EXPECT_EQ(Icons(bindings->child(0)), (std::vector<int>{4, 5, -1})) << "scalar";
    EXPECT_EQ(Icons(bindings->child(2)), (std::vector<int>{20, 21, -1})) << "column";
    EXPECT_FALSE(top->icon(0).isNull());

    EXPECT_EQ(console->StatusBar1->currentMessage(), "1 SNMP notifications received.");
    EXPECT_EQ(tray->tip, "Quorvix Pealix (1)");
    EXPECT_EQ(beep.beeps, 1);
    EXPECT_TRUE(trayHandler->TimerAlert->isActive());
    // The alert's first tick comes at once, so the alert icon is already in the trail.
    EXPECT_EQ(tray->IconTrail(), "A");
    EXPECT_TRUE(console->isVisible()) << "popup";
}

TEST_F(Console, SnmptrapV1GenericAndSpecific) {
    // With both options off there is no beep, and the console stays hidden through every case.
    MakeForms({{"Beep on notification", "0"}, {"Open console on notification", "0"}});
    const std::string v1 = Addresses(" Protocol: SNMPv1 Trap");
    // coldStart with no varbinds, coldStart with one, and specific trap 5 of an enterprise whose
    // trap the test MIB defines, which adds the lookup lines.
    struct Case {
        std::vector<std::string> args;
        std::string tree;
        int lookupNodes;
    } cases[] = {
        {{"1.3.6.1.4.1.32473.2", "127.0.0.1", "0", "0", "123"},
         Head("coldStart trap(v1)") + v1 + "  Enterprise: quorvixAgent\r\n  Bindings (0)\r\n    None.\r\n", 0},
        {{"1.3.6.1.4.1.32473.2", "127.0.0.1", "0", "0", "123", "1.3.6.1.2.1.1.5.0", "s", "box"},
         Head("coldStart trap(v1)") + v1 +
             "  Enterprise: quorvixAgent\r\n  Bindings (1)\r\n    Binding #1: sysName.0 *** (octets) box\r\n",
         0},
        {{"1.3.6.1.4.1.32473.4", "127.0.0.1", "6", "5", "123", "1.3.6.1.4.1.32473.4.1.2.0", "i", "2"},
         Head("Specific trap #5 trap(v1)") + v1 +
             "  Enterprise: qvTestV1\r\n"
             "  Specific Trap MIB Lookup Results\r\n"
             "    Name: qvV1Alarm, Module: QUORVIX-TEST-V1-MIB, Enterprise: qvTestV1\r\n"
             "  Bindings (1)\r\n"
             "    Binding #1: qvV1Status.0 *** (int32) failed(2)\r\n",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[3]);
        // Each case starts from an empty tree and a zero count, so that Received(1) holds.
        console->SpeedButtonClearDiscoverListViewClick();
        auto r = RunTool({"snmptrap", "-v1", "-c", "public"}, c.args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        ASSERT_TRUE(Received(1));
        EXPECT_EQ(FullTreeMasked(), c.tree);
        EXPECT_EQ(Icons(Top(0)), (std::vector<int>{26, 25, -1}));
        QTreeWidgetItem* bindings = Top(0)->child(Top(0)->childCount() - 1);
        // An empty list's heading and its "None." line both carry overlay 2.
        if (bindings->text(0) == "Bindings (0)") {
            EXPECT_EQ(Icons(bindings), (std::vector<int>{0, 1, 2}));
            EXPECT_EQ(Icons(bindings->child(0)), (std::vector<int>{4, 5, 2}));
        }
    }
    EXPECT_EQ(beep.beeps, 0);
    EXPECT_TRUE(console->isHidden());
}

TEST_F(Console, SnmpinformIsConfirmedAndShown) {
    MakeForms();
    // snmpinform waits for the receiver's response, so a zero exit code means the inform was
    // answered; -r 2 and -t 3 allow it retries and time.
    auto r = RunTool({"snmpinform", "-v2c", "-c", "public", "-r", "2", "-t", "3"},
                     {"123", "1.3.6.1.6.3.1.1.5.3", "1.3.6.1.2.1.2.2.1.1.1", "i", "1"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(Received(1));
    EXPECT_EQ(FullTreeMasked(), Head("linkDown inform") + Addresses(" Protocol: SNMPv2c Inform") +
                                    "  Bindings (3)\r\n"
                                    "    Binding #1: sysUpTime.0 *** (timeticks) 0 days 00h:00m:01s.23th\r\n"
                                    "    Binding #2: snmpTrapOID.0 *** (oid) linkDown\r\n"
                                    "    Binding #3: ifIndex.1 *** (int32) 1\r\n");
}

// Without the protocol-version query every binding is listed and the agent
// line has no protocol.
TEST_F(Console, WithoutVersionQuery) {
    // The lookup is swapped only while the forms are made and is restored at once, so this console
    // has no query while later tests get the real one.
    auto saved = TNotificationConsole::versionQueryLookup;
    TNotificationConsole::versionQueryLookup = [] { return TNotificationConsole::VersionQuery{}; };
    MakeForms();
    TNotificationConsole::versionQueryLookup = saved;
    auto r = RunTool({"snmptrap", "-v1", "-c", "public"}, {"1.3.6.1.4.1.32473.2", "127.0.0.1", "0", "0", "123"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(Received(1));
    // With version 0 there is no title kind, no protocol and no generic mapping, and all three
    // bindings are listed, snmpTrapEnterprise.0 included; the Enterprise line still appears, and
    // the icons are the non-v1 pair.
    EXPECT_EQ(FullTreeMasked(), Head("coldStart ") + Addresses("") +
                                    "  Enterprise: quorvixAgent\r\n"
                                    "  Bindings (3)\r\n"
                                    "    Binding #1: sysUpTime.0 *** (timeticks) 0 days 00h:00m:01s.23th\r\n"
                                    "    Binding #2: snmpTrapOID.0 *** (oid) coldStart\r\n"
                                    "    Binding #3: snmpTrapEnterprise.0 *** (oid) quorvixAgent\r\n");
    EXPECT_EQ(Icons(Top(0)), (std::vector<int>{29, 25, -1}));
}

// PDUs of every shape: each adds at most one notification, and the ones
// that are no notification add nothing (a trap sent after them is the only
// node).
TEST_F(Console, DatagramsOfEveryShape) {
    MakeForms();
    const std::string v2 = Addresses(" Protocol: SNMPv2c Notification");
    const std::string none = "  Bindings (0)\r\n    None.\r\n";
    // 300 characters, longer than the 250 the expected line keeps before " ...".
    std::string longValue(300, 'x');
    std::vector<snmpber::VarBind> many = {UpTime(), TrapOid()};
    // 2 + 3,000 bindings, three times the 1,000 that one notification lists.
    for (uint32_t i = 0; i < 3000; ++i) many.push_back({{1, 3, 6, 1, 4, 1, 32473, 9, i}, Value::Null()});
    // A response and a noSuchName trap add nothing. In the control-character case, CR and LF are
    // expected as spaces while the tab is kept, so a value cannot start a tree line of its own.
    // BITS show as hex, and UInteger32 with empty syntax and value.
    struct Case {
        const char* what;
        snmpber::Message pdu;
        std::string tree;   // empty: nothing shown
    } cases[] = {
        {"noSuchName trap", V2(snmpber::kTrapV2, {UpTime(), TrapOid()}, 2), ""},
        {"response", V2(snmpber::kResponse, {UpTime(), TrapOid()}), ""},
        {"no bindings", V2(snmpber::kTrapV2, {}),
         "Notification  received from: 127.0.0.1 at TIME\r\n" + v2 + none},
        {"one binding", V2(snmpber::kTrapV2, {UpTime()}),
         Head("Notification ") + v2 +
             "  Bindings (1)\r\n    Binding #1: sysUpTime.0 *** (timeticks) 0 days 00h:00m:01s.23th\r\n"},
        {"inform, binding 2 no OID", V2(snmpber::kInform, {UpTime(), {kTrapOid0, Value::Int(3)}}),
         Head("Inform ") + Addresses(" Protocol: SNMPv2c Inform") +
             "  Bindings (2)\r\n"
             "    Binding #1: sysUpTime.0 *** (timeticks) 0 days 00h:00m:01s.23th\r\n"
             "    Binding #2: snmpTrapOID.0 *** (int32) 3\r\n"},
        {"long and control characters",
         V2(snmpber::kTrapV2, {UpTime(), TrapOid(),
                               {{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::Octets(Syntax::OctetString, Bytes("a\r\nFake line\tz"))},
                               {{1, 3, 6, 1, 2, 1, 1, 1, 0}, Value::Octets(Syntax::OctetString, Bytes(longValue))}}),
         Head("linkUp notification") + v2 +
             "  Bindings (4)\r\n"
             "    Binding #1: sysUpTime.0 *** (timeticks) 0 days 00h:00m:01s.23th\r\n"
             "    Binding #2: snmpTrapOID.0 *** (oid) linkUp\r\n"
             "    Binding #3: sysName.0 *** (octets) a  Fake line\tz\r\n"
             "    " + ("Binding #4: sysDescr.0 *** (octets) " + longValue).substr(0, 250) + " ...\r\n"},
        // BITS travel as OCTET STRING on the wire.
        {"BITS and UInteger32",
         V2(snmpber::kTrapV2, {UpTime(), TrapOid(),
                               {{1, 3, 6, 1, 4, 1, 32473, 9, 1}, Value::Octets(Syntax::Bits, {0xC0})},
                               {{1, 3, 6, 1, 4, 1, 32473, 9, 2}, Value::Unsigned(Syntax::UInteger32, 5)}}),
         Head("linkUp notification") + v2 +
             "  Bindings (4)\r\n"
             "    Binding #1: sysUpTime.0 *** (timeticks) 0 days 00h:00m:01s.23th\r\n"
             "    Binding #2: snmpTrapOID.0 *** (oid) linkUp\r\n"
             "    Binding #3: quorvix.9.1 *** (octets) C0 (hex)\r\n"
             "    Binding #4: quorvix.9.2 *** () \r\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        console->SpeedButtonClearDiscoverListViewClick();
        SendToTrapPort(Encode(c.pdu));
        // A PDU that should show nothing is followed by an empty trap; exactly one notification,
        // and that one the empty trap, proves the first PDU added none.
        if (c.tree.empty()) {
            SendToTrapPort(Encode(V2(snmpber::kTrapV2, {})));
            ASSERT_TRUE(Received(1));
            EXPECT_TRUE(Top(0)->text(0).startsWith("Notification  received")) << Top(0)->text(0).toStdString();
            continue;
        }
        ASSERT_TRUE(Received(1));
        EXPECT_EQ(FullTreeMasked(), c.tree);
    }

    console->SpeedButtonClearDiscoverListViewClick();
    SendToTrapPort(Encode(V2(snmpber::kTrapV2, many)));
    ASSERT_TRUE(Received(1));
    QTreeWidgetItem* bindings = Top(0)->child(Top(0)->childCount() - 1);
    // shown is min(3002, room, 1000) = 1,000, plus one line for the other 2,002; "Binding #1000"
    // is the 1,000th binding, the 998th added by the loop, so its name ends in 997.
    EXPECT_EQ(bindings->text(0), "Bindings (3002)");
    ASSERT_EQ(bindings->childCount(), 1001) << "the first thousand, and a line for the rest";
    EXPECT_EQ(bindings->child(999)->text(0), "Binding #1000: quorvix.9.997 *** (null) null");
    EXPECT_EQ(bindings->child(1000)->text(0), "(2002 more bindings not shown)");
}

// One notification takes at most its share of the bounded tree; the oldest
// notifications leave first, and the count counts on.
TEST_F(Console, TreeKeepsTheNewestWithinBounds) {
    // With at most 100 notifications, the tree is expected to stay within 2,000 nodes even for a
    // trap of 2,502 bindings, whose list is then cut by room rather than by the thousand.
    MakeForms({{"Maximum notifications", "100"}});
    ASSERT_EQ(console->maximumNotifications(), 100);
    std::vector<snmpber::VarBind> many = {UpTime(), TrapOid()};
    for (uint32_t i = 0; i < 2500; ++i) many.push_back({{1, 3, 6, 1, 4, 1, 32473, 9, i}, Value::Null()});
    SendToTrapPort(Encode(V2(snmpber::kTrapV2, many)));
    ASSERT_TRUE(Received(1));
    EXPECT_LE(console->nodeCount(), 2000);
    QTreeWidgetItem* bindings = Top(0)->child(Top(0)->childCount() - 1);
    EXPECT_TRUE(bindings->child(bindings->childCount() - 1)->text(0).endsWith("more bindings not shown)"));

    // A right click on the big notification: it leaves the tree, and the
    // clicked node with it.
    console->NotifyTreeView->scrollToItem(Top(0));
    const QRect r = console->NotifyTreeView->visualItemRect(Top(0));
    // Right-clicking the big notification makes it the clicked node; once it is trimmed,
    // clickedNode must become null rather than point at a removed item.
    console->NotifyTreeViewMouseUp(Qt::RightButton, r.center());
    ASSERT_EQ(console->clickedNode(), Top(0));

    for (int i = 0; i < 150; ++i) {
        snmpber::Message m = V2(snmpber::kTrapV2, {UpTime(), TrapOid(), {{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::Int(i)}});
        SendToTrapPort(Encode(m));
        // The count is checked on every fiftieth trap: after i = 49, the big trap and 50 small
        // ones make 51.
        if (i % 50 == 49) {
            ASSERT_TRUE(Received(2 + i));
        }
    }
    // 151 were taken and 100 kept: the big trap and values 0 to 49 left, so the oldest kept shows
    // 50 and the newest shows 149.
    EXPECT_EQ(console->notificationCount(), 151);
    EXPECT_EQ(console->NotifyTreeView->topLevelItemCount(), 100);
    EXPECT_LE(console->nodeCount(), 2000);
    EXPECT_EQ(console->clickedNode(), nullptr);
    EXPECT_EQ(Top(99)->child(4)->child(2)->text(0).toStdString(), "Binding #3: sysName.0 *** (int32) 149");
    EXPECT_EQ(Top(0)->child(4)->child(2)->text(0).toStdString(), "Binding #3: sysName.0 *** (int32) 50");
}

// A burst several times the tree's bound, waiting whole when the loop runs:
// what enters and what leaves in the same pass, counted as it goes, leaves
// the newest notifications in order and a node count of what the tree holds.
TEST_F(Console, BurstBeyondTheBoundKeepsTheNewestInOrder) {
    MakeForms({{"Maximum notifications", "100"}, {"Open console on notification", "0"}});
    constexpr int kSent = 250;
    for (int i = 0; i < kSent; ++i)
        SendToTrapPort(Encode(V2(snmpber::kTrapV2, {UpTime(), TrapOid(), {{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::Int(i)}})));
    // Waits until the library's queue holds all 250 before the event loop runs, so the whole burst
    // is taken in one pass.
    smiUINT32 queued = 0, bytes = 0;
    ASSERT_TRUE(qvtest::WaitUntil([&] {
        return QvSnmpGetQueued(console->session(), &queued, &bytes) && queued == static_cast<smiUINT32>(kSent);
    }));
    ASSERT_TRUE(Received(kSent));
    ASSERT_EQ(console->NotifyTreeView->topLevelItemCount(), 100);
    // The newest 100, values 150 to 249, in the order they arrived.
    for (int t = 0; t < 100; ++t)
        EXPECT_EQ(Top(t)->child(4)->child(2)->text(0).toStdString(),
                  "Binding #3: sysName.0 *** (int32) " + std::to_string(kSent - 100 + t));
    int nodes = 0;
    for (QTreeWidgetItemIterator it(console->NotifyTreeView); *it; ++it) ++nodes;
    // nodeCount must equal what a walk of the tree finds, even though items entered and left in
    // the same pass.
    EXPECT_EQ(console->nodeCount(), nodes);
}

// Notifications one pass after another, and a burst in one pass: within one
// frame the shown tree and status bar are painted at most once, while the
// tree and the count are those of every notification taken.
TEST_F(Console, NotificationsPaintTheConsoleOncePerFrame) {
    MakeForms({{"Open console on notification", "0"}});
    qtbridge::PaintCounter treePaints(console->NotifyTreeView->viewport());
    qtbridge::PaintCounter statusPaints(console->StatusBar1);
    console->show();
    ASSERT_TRUE(RunUntil([&] { return treePaints.paints > 0 && statusPaints.paints > 0; }));
    // With one-hour frames the whole run falls within one frame, so each widget may be painted at
    // most once.
    qtbridge::FramePacer pacer(std::chrono::hours(1));
    treePaints.paints = statusPaints.paints = 0;
    auto trap = [](int i) {
        return Encode(V2(snmpber::kTrapV2, {UpTime(), TrapOid(), {{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::Int(i)}}));
    };
    for (int i = 0; i < 20; ++i) {
        SendToTrapPort(trap(i));
        ASSERT_TRUE(Received(i + 1));
        EXPECT_EQ(console->NotifyTreeView->topLevelItemCount(), i + 1);
        EXPECT_EQ(Top(i)->child(4)->child(2)->text(0).toStdString(),
                  "Binding #3: sysName.0 *** (int32) " + std::to_string(i));
        // Each status text must still arrive, though it is painted at most once.
        ASSERT_TRUE(RunUntil([&] {
            return console->StatusBar1->currentMessage() == QString("%1 SNMP notifications received.").arg(i + 1);
        }));
    }
    // 200 sent without waiting, to be taken together.
    for (int i = 20; i < 220; ++i) SendToTrapPort(trap(i));
    ASSERT_TRUE(Received(220));
    EXPECT_EQ(console->NotifyTreeView->topLevelItemCount(), 220);
    EXPECT_EQ(Top(219)->child(4)->child(2)->text(0).toStdString(), "Binding #3: sysName.0 *** (int32) 219");
    EXPECT_LE(treePaints.paints, 1);
    EXPECT_LE(statusPaints.paints, 1);
}

// A flood while the UI thread is busy: what found no room is counted, and
// the status text says so once the console catches up.
TEST_F(Console, FloodWhileUiThreadIsHeld) {
    MakeForms({{"Maximum notifications", "100"}, {"Open console on notification", "0"}});
    const std::vector<uint8_t> trap = Encode(V2(snmpber::kTrapV2, {UpTime(), TrapOid()}));
    // 6,000 datagrams against a session queue that, by the expected counts, holds 4,096.
    constexpr int kSent = 6000;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(trapPort));
    // Sent straight from the test, while the UI thread is not running the loop.
    for (int i = 0; i < kSent; ++i)
        sendto(fd, trap.data(), trap.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    close(fd);
    // The UI thread has not run: at most the session's queue waits for it.
    ASSERT_TRUE(qvtest::WaitUntil([&] { return QvSnmpGetLostCount(console->session()) + 4096 >= kSent; }));

    // Shown one by one: a loaded sanitizer build needs far more than the usual bound.
    ASSERT_TRUE(RunUntil([&] { return console->notificationCount() + console->lostCount() == kSent; },
                         std::chrono::seconds(90)));
    EXPECT_EQ(console->notificationCount(), 4096);
    // 6,000 - 4,096 = 1,904 lost, which the status text reports as dropped.
    EXPECT_EQ(console->lostCount(), kSent - 4096);
    EXPECT_EQ(console->NotifyTreeView->topLevelItemCount(), 100);
    EXPECT_LE(console->nodeCount(), 2000);
    ASSERT_TRUE(RunUntil([&] { return beep.beeps > 0; }));
    EXPECT_EQ(console->StatusBar1->currentMessage(), "4096 SNMP notifications received. 1904 dropped.");
    EXPECT_LT(beep.beeps, 4096) << "alerts run once per pass";

    console->SpeedButtonClearDiscoverListViewClick();
    // Clearing resets the count and removes the dropped part of the status text.
    EXPECT_EQ(console->StatusBar1->currentMessage(), "0 SNMP notifications received.");
    SendToTrapPort(trap);
    ASSERT_TRUE(Received(1));
    ASSERT_TRUE(RunUntil([&] { return console->StatusBar1->currentMessage() == "1 SNMP notifications received."; }));
    // Either the alert is off or its icon has changed at least once.
    EXPECT_FALSE(trayHandler->TimerAlert->isActive() && tray->IconTrail().empty());
}

// A flood of datagram-sized traps of tiny bindings, each a few times its
// size once decoded, while the UI thread is held: the receiver's memory
// stays bounded, and every ordinary trap sent between them is shown once
// the console catches up.
TEST_F(Console, FloodOfHugeTrapsKeepsMemoryBoundedAndOrdinaryTrapsArrive) {
    MakeForms({{"Open console on notification", "0"}});
    std::vector<snmpber::VarBind> tiny = {UpTime(), TrapOid()};
    // The bytes left under the largest message after the fixed part, with 16 to spare; each {1,3}
    // null binding takes seven bytes encoded, so room / 7 of them fill one datagram.
    const size_t room = snmpber::kMaxMessageSize - Encode(V2(snmpber::kTrapV2, tiny)).size() - 16;
    for (size_t i = 0; i < room / 7; ++i) tiny.push_back({{1, 3}, Value::Null()});
    const std::vector<uint8_t> huge = Encode(V2(snmpber::kTrapV2, tiny));
    constexpr int kRounds = 100, kHugePerRound = 4;
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's quarantine keeps freed memory resident: only the
    // queue's own count of its bytes tells there.
    constexpr long kResidentBoundKb = 0;
#else
    // Resident growth may reach 256 MiB; a bound of 0 turns the resident checks off.
    constexpr long kResidentBoundKb = 256 * 1024;
#endif
    const long residentBefore = qvtest::ResidentKb();

    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(trapPort));
    auto send = [&](const std::vector<uint8_t>& d) {
        sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    };
    smiUINT32 queued = 0, bytes = 0, peakBytes = 0;
    int sent = 0;
    // Each round waits until the library has taken what was sent, so that
    // the kernel's buffer never drops an ordinary trap.
    auto settled = [&] {
        if (!QvSnmpGetQueued(console->session(), &queued, &bytes)) return false;
        peakBytes = std::max(peakBytes, bytes);
        // The library has taken everything once its queue plus what it counted lost equals what
        // was sent; peakBytes keeps the largest queue seen.
        return static_cast<int64_t>(queued) + console->lostCount() == sent;
    };
    for (int r = 0; r < kRounds; ++r) {
        for (int i = 0; i < kHugePerRound; ++i, ++sent) send(huge);
        send(Encode(V2(snmpber::kTrapV2, {UpTime(), TrapOid(), {{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::Int(r)}})));
        ++sent;
        ASSERT_TRUE(qvtest::WaitUntil(settled)) << "round " << r;
    }
    close(fd);
    const long residentFlooded = qvtest::ResidentKb();
    // The queue's own byte count stays within 64 MiB.
    EXPECT_LE(peakBytes, 64u << 20);
    if constexpr (kResidentBoundKb > 0) {
        EXPECT_LE(residentFlooded - residentBefore, kResidentBoundKb) << "KiB; every huge trap kept costs over 1 MiB";
    }
    // At least half of the 400 huge traps are expected lost.
    EXPECT_GE(console->lostCount(), kRounds * kHugePerRound / 2);

    ASSERT_TRUE(RunUntil([&] { return console->notificationCount() + console->lostCount() == sent; },
                         std::chrono::seconds(120)));
    if constexpr (kResidentBoundKb > 0) {
        EXPECT_LE(qvtest::ResidentKb() - residentBefore, kResidentBoundKb);
    }
    std::vector<int> shown(kRounds, 0);
    for (int t = 0; t < console->NotifyTreeView->topLevelItemCount(); ++t) {
        QTreeWidgetItem* bindings = Top(t)->child(Top(t)->childCount() - 1);
        const QString text = bindings->childCount() > 2 ? bindings->child(2)->text(0) : QString();
        // The value after the 34-character prefix names the round; taking it modulo kRounds keeps
        // any value within the vector.
        if (text.startsWith("Binding #3: sysName.0 *** (int32) ")) ++shown[text.mid(34).toInt() % kRounds];
    }
    // Each of the 100 ordinary traps is shown exactly once, with none lost and none twice.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), 1), kRounds) << "every ordinary trap is shown once";
}

TEST_F(Console, TrapPortTakenIsReported) {
    // Binds the trap port on every address before the forms are made, so the console finds it
    // taken when it registers.
    int holder = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(trapPort));
    ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    MakeForms();
    close(holder);
    ASSERT_EQ(boxes.Boxes().size(), 1u);
    EXPECT_EQ(boxes.Boxes()[0].kind, qtbridge::RecordingMessageBoxPort::Kind::Information);
    // The box shows SnmpRegister's error number, here SNMPAPI_TL_IN_USE.
    EXPECT_EQ(boxes.Boxes()[0].text.toStdString(), "SnmpRegister error : " + std::to_string(SNMPAPI_TL_IN_USE));
    EXPECT_NE(console->session(), 0u) << "the console goes on";
}

TEST_F(Console, TreeCommandsAndClear) {
    MakeForms();
    // On an empty tree, a right click shows no menu.
    console->NotifyTreeViewMouseUp(Qt::RightButton, QPoint(5, 5));
    EXPECT_FALSE(console->PopupMenuNotifications->isVisible()) << "empty tree: no menu";
    for (int i = 0; i < 2; ++i) SendToTrapPort(Encode(V2(snmpber::kTrapV2, {UpTime(), TrapOid()})));
    ASSERT_TRUE(Received(2));
    console->show();

    const QRect r = console->NotifyTreeView->visualItemRect(Top(1));
    console->NotifyTreeViewMouseUp(Qt::RightButton, r.center());
    EXPECT_EQ(console->clickedNode(), Top(1));
    EXPECT_EQ(console->NotifyTreeView->currentItem(), Top(1));
    EXPECT_TRUE(console->Expand1->isEnabled());
    console->PopupMenuNotifications->hide();
    console->Expand1Click();
    EXPECT_TRUE(Top(1)->isExpanded());
    EXPECT_TRUE(Top(1)->child(4)->isExpanded());
    EXPECT_FALSE(Top(0)->isExpanded());
    // The displayed copy has one line for the collapsed Top(0), one for Top(1), five for its
    // children and two under its expanded bindings heading: 1 + 1 + 5 + 2.
    EXPECT_EQ(TreeText(*console->NotifyTreeView, kCopyDisplayed).count("\r\n"), 1 + 1 + 5 + 2);
    console->Collapse1Click();
    EXPECT_FALSE(Top(1)->child(4)->isExpanded());
    console->ExpandAll1Click();
    EXPECT_TRUE(Top(0)->child(4)->isExpanded());
    console->CollapseAll1Click();
    EXPECT_FALSE(Top(0)->isExpanded());

    // A right click below the last item clears the clicked node and disables Expand1.
    console->NotifyTreeViewMouseUp(Qt::RightButton, QPoint(5, console->NotifyTreeView->viewport()->height() - 2));
    EXPECT_EQ(console->clickedNode(), nullptr);
    EXPECT_FALSE(console->Expand1->isEnabled());
    console->PopupMenuNotifications->hide();
    // A left click never sets the clicked node.
    console->NotifyTreeViewMouseUp(Qt::LeftButton, r.center());
    EXPECT_EQ(console->clickedNode(), nullptr);

    // Acknowledging stops the blinking but keeps the count; only clearing resets it.
    console->SpeedButtonAlarmAcknowledgeClick();
    EXPECT_FALSE(trayHandler->TimerAlert->isActive());
    EXPECT_EQ(console->notificationCount(), 2);
    console->SpeedButtonClearDiscoverListViewClick();
    EXPECT_EQ(console->NotifyTreeView->topLevelItemCount(), 0);
    SendToTrapPort(Encode(V2(snmpber::kTrapV2, {UpTime(), TrapOid()})));
    ASSERT_TRUE(Received(1));
    EXPECT_EQ(console->StatusBar1->currentMessage(), "1 SNMP notifications received.");
    EXPECT_EQ(console->NotifyTreeView->topLevelItemCount(), 1);
}

TEST_F(Console, PlacementIsKept) {
    // Placement and community are read from the Startup section, while the window title is fixed.
    MakeForms({{"Top", "40"}, {"Left", "50"}, {"Height", "300"}, {"Width", "500"}, {"Community", "other"}});
    EXPECT_EQ(console->pos(), QPoint(50, 40));
    EXPECT_EQ(console->size(), QSize(500, 300));
    EXPECT_EQ(console->windowTitle(), "Quorvix Pealix Console");
    console->move(60, 70);
    console->resize(450, 250);
    DestroyForms();
    TRegIniFile ini("SOFTWARE\\Quorvix\\Pealix\\1.0");
    EXPECT_EQ(ini.ReadString("Startup", "Top", ""), "70");
    EXPECT_EQ(ini.ReadString("Startup", "Left", ""), "60");
    EXPECT_EQ(ini.ReadString("Startup", "Width", ""), "450");
    EXPECT_EQ(ini.ReadString("Startup", "Height", ""), "250");
    // A maximum that was never set is not written on destroy.
    EXPECT_EQ(ini.ReadString("Startup", "Maximum notifications", "unset"), "unset");
}

// A placement that no screen can show is fitted to the screen, and what the
// console used is written back.
TEST_F(Console, PlacementBeyondTheScreenIsFittedAndWrittenBack) {
    // A left edge far off screen and sizes of INT_MAX are fitted to the primary screen's available
    // area, and those fitted values are what is saved.
    MakeForms({{"Top", "20"}, {"Left", "-100000"}, {"Height", "2147483647"}, {"Width", "2147483647"}});
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(console->pos(), area.topLeft());
    EXPECT_EQ(console->size(), area.size());
    DestroyForms();
    TRegIniFile ini("SOFTWARE\\Quorvix\\Pealix\\1.0");
    EXPECT_EQ(ini.ReadInteger("Startup", "Top", -1), area.top());
    EXPECT_EQ(ini.ReadInteger("Startup", "Left", -1), area.left());
    EXPECT_EQ(ini.ReadInteger("Startup", "Width", -1), area.width());
    EXPECT_EQ(ini.ReadInteger("Startup", "Height", -1), area.height());
}
