// A main window in a fresh registry hive, with its boxes recorded, WinSNMP's
// agent and trap ports on free loopback ports, and its queue pumped by Qt.
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLineEdit>
#include <QTest>
#include <QTreeWidget>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <qtbridge/recordingmessageboxport.h>
#include <qtbridge/win32queuepump.h>
#include <testsupport/testsupport.h>

#include "Treelume.h"
#include "qtapp.h"

namespace treelume {

class BrowserFixture : public ::testing::Test {
protected:
    // A request's time-out in WinSNMP's hundredths of a second, which a peer
    // that answers never reaches however loaded the machine; a wait for a
    // fact ends as soon as it holds.
    static constexpr int kLivePeerTimeout = 500;
    static constexpr int kFactBoundMs = 60000;

    BrowserFixture()
        : agentPort_("QUORVIX_SNMP_PORT", std::to_string(qvtest::FreeUdpPort()).c_str()),
          trapPort_("QUORVIX_SNMP_TRAP_PORT", std::to_string(qvtest::FreeUdpPort()).c_str()) {
        TestApp();
    }
    ~BrowserFixture() override { CloseForm(); }

    void MakeForm() {
        pump_ = std::make_unique<qtbridge::Win32QueuePump>();
        form_ = std::make_unique<TFormTL32>(pump_.get());
        form_->show();
        // A live peer may answer late on a loaded machine; a test that waits
        // for a peer's silence shortens the wait first (ShortWaits).
        form_->EditTimeout->setText(QString::number(kLivePeerTimeout));
        form_->EditRetransmit->setText(QStringLiteral("1"));
    }
    // Time-outs that come soon, for a test of a silent peer: entities made
    // from now on use them.
    void ShortWaits() { form_->EditTimeout->setText(QStringLiteral("20")); }
    void LiveWaits() { form_->EditTimeout->setText(QString::number(kLivePeerTimeout)); }
    void CloseForm() {
        form_.reset();
        pump_.reset();
    }
    TFormTL32& form() { return *form_; }

    static int Port(const char* variable) { return std::stoi(std::getenv(variable)); }
    int AgentPort() const { return Port("QUORVIX_SNMP_PORT"); }
    int TrapPort() const { return Port("QUORVIX_SNMP_TRAP_PORT"); }
    // Entities made from now on use `port` (restored with the fixture).
    void UseAgentPort(int port) { setenv("QUORVIX_SNMP_PORT", std::to_string(port).c_str(), 1); }

    // Waits (bounded) until the form is in `state`.
    bool WaitForState(uint8_t state, int ms = kFactBoundMs) {
        return QTest::qWaitFor([&] { return form_->State() == state; }, ms);
    }
    bool WaitForLine(const QString& line, int ms = kFactBoundMs) {
        return QTest::qWaitFor([&] { return form_->ResultLines().contains(line); }, ms);
    }
    // Lets queued messages and timers run for a moment (to show that
    // nothing more comes).
    void Settle(int ms = 100) { QTest::qWait(ms); }

    // Runs the form's pump until a pass finds the queue empty. PeekMessageA
    // reads the sessions' sockets when it finds nothing waiting, so
    // afterwards whatever reached a session before the call has been
    // handled. False if the queue never emptied.
    bool DrainQueue() {
        if (!pump_) return false;
        for (int i = 0; i < 1000; ++i)
            if (pump_->runPass() == 0) return true;
        return false;
    }

    // What WinSNMP holds for a session: its unread PDUs and its
    // notifications that found no room.
    struct Held {
        smiUINT32 queued = 0;
        smiUINT32 lost = 0;
    };
    static Held HeldFor(HSNMP_SESSION session) {
        Held held;
        QvSnmpGetQueued(session, &held.queued, nullptr);
        held.lost = QvSnmpGetLostCount(session);
        return held;
    }
    // Waits, without running the queue so that nothing is taken, until a
    // notification sent to the trap port reached `session` after `before`
    // (queued or lost): the library's receive thread has routed it.
    static bool WaitForNotification(HSNMP_SESSION session, Held before) {
        return qvtest::WaitUntil([&] {
            const Held now = HeldFor(session);
            return now.queued > before.queued || now.lost > before.lost;
        }, std::chrono::seconds(10));
    }

    // Lines after the last occurrence of `marker` (all lines when absent).
    QStringList LinesAfter(const QString& marker) {
        QStringList lines = form_->ResultLines();
        qsizetype at = lines.lastIndexOf(marker);
        return at < 0 ? lines : lines.mid(at + 1);
    }

    // Commits an agent as Enter in the agent box does.
    void CommitAgent(const QString& address) {
        form_->ComboBoxRSnmpAgent->setEditText(address);
        QTest::keyClick(form_->ComboBoxRSnmpAgent->lineEdit(), Qt::Key_Return);
    }

    void SelectNode(const QString& name) {
        QList<QTreeWidgetItem*> items = form_->MibTreeView->findItems(name, Qt::MatchExactly | Qt::MatchRecursive);
        ASSERT_FALSE(items.isEmpty()) << name.toStdString();
        form_->MibTreeView->clearSelection();
        items.first()->setSelected(true);
    }

    qvtest::IsolatedSystem system_;
    qvtest::ScopedEnv agentPort_;
    qvtest::ScopedEnv trapPort_;
    qtbridge::RecordingMessageBoxPort boxes_;
    std::unique_ptr<qtbridge::Win32QueuePump> pump_;
    std::unique_ptr<TFormTL32> form_;
};

}  // namespace treelume
