// The ping page, each case in a child process in a network namespace of
// its own (the form and its Qt application are made there).
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>

#include <functional>
#include <regex>
#include <string>

#include "browserfixture.h"
#include "netns.h"

namespace treelume {
namespace {

using qvtest::NetNsSetup;

class PingPage : public BrowserFixture {
public:
    void TestBody() override {}
    using BrowserFixture::boxes_;
    using BrowserFixture::form;
    using BrowserFixture::MakeForm;

    // Runs one series and answers the memo's lines since the last run.
    std::string Run(const QString& host, const QString& bytes, const QString& count, const QString& timeout) {
        form().EditPingHost->setText(host);
        form().EditPingBytes->setText(bytes);
        form().EditPingRequests->setText(count);
        form().EditPingTimeout->setText(timeout);
        form().MemoPingResults->clear();
        form().StartPing->click();
        return form().MemoPingResults->toPlainText().toStdString();
    }
};

// Makes the form in a fresh namespace and hands it to `body`.
std::string InNamespace(const NetNsSetup& setup, const std::function<std::string(PingPage&)>& body) {
    auto run = qvtest::RunInNetNs(setup, [&] {
        PingPage page;
        page.MakeForm();
        return body(page);
    });
    return run.ran ? run.output : "SKIP " + run.output;
}

#define SKIP_IF_REFUSED(text) \
    if ((text).rfind("SKIP ", 0) == 0) GTEST_SKIP() << "network namespaces refused: " << (text).substr(5)

// Reply lines with their time text ("time<10ms", "time=Nms") made one form
// ("time?ms"): a loaded machine can take any number of milliseconds.
std::string SameTimes(const std::string& text) {
    static const std::regex time("time(<10|=[0-9]+)ms");
    return std::regex_replace(text, time, "time?ms");
}

TEST(PingPageTest, RepliesFromLoopback) {
    std::string out = InNamespace({}, [](PingPage& p) {
        p.form().CheckBoxPingDontFragment->setChecked(true);
        return p.Run("127.0.0.1", "1400", "2", "1000");
    });
    SKIP_IF_REFUSED(out);
    EXPECT_EQ(SameTimes(out),
              "Pinging 127.0.0.1 with 1400 bytes of data:\n\n"
              "Reply from 127.0.0.1: bytes=1400, time?ms, TTL=64\n"
              "Reply from 127.0.0.1: bytes=1400, time?ms, TTL=64\n\nOK.\n");
}

TEST(PingPageTest, CorrectedFieldsBadAddressesAndSilentHost) {
    NetNsSetup silent;
    silent.silent = true;
    std::string out = InNamespace(silent, [](PingPage& p) {
        std::string t;
        for (const char* size : {"0", "-1", "1401"}) {
            std::string memo = p.Run("127.0.0.1", size, "1", "5");
            t += memo.substr(0, memo.find('\n')) + " [" + p.form().EditPingBytes->text().toStdString() + "]\n";
        }
        // Count 0 sends four, the field keeps "0"; time-outs follow one
        // another without pauses.
        t += p.Run("127.0.0.1", "32", "0", "5");
        t += "[" + p.form().EditPingRequests->text().toStdString() + "]\n";
        p.Run("127.0.0.1", "32", "1", "0");
        t += "timeout field [" + p.form().EditPingTimeout->text().toStdString() + "]\n";
        t += p.Run("abc", "32", "1", "5") + p.Run("255.255.255.255", "32", "1", "5");
        // A field that is no number: the box, nothing written.
        t += "[" + p.Run("127.0.0.1", "x", "1", "5") + "]";
        t += std::to_string(p.boxes_.Boxes().size()) + " " + p.boxes_.Boxes().back().text.toStdString();
        return t;
    });
    SKIP_IF_REFUSED(out);
    EXPECT_EQ(out,
              "Pinging 127.0.0.1 with 32 bytes of data: [32]\n"
              "Pinging 127.0.0.1 with 32 bytes of data: [32]\n"
              "Pinging 127.0.0.1 with 32 bytes of data: [32]\n"
              "Pinging 127.0.0.1 with 32 bytes of data:\n\n"
              "Request timed out.\nRequest timed out.\nRequest timed out.\nRequest timed out.\n\nOK.\n[0]\n"
              "timeout field [1000]\n"
              "Bad IP address abcBad IP address 255.255.255.255"
              "[]1 'x' is not a valid integer value.");
}

TEST(PingPageTest, DontFragmentAboveTheMtu) {
    NetNsSetup s;
    s.loMtu = 1000;
    std::string out = InNamespace(s, [](PingPage& p) {
        p.form().CheckBoxPingDontFragment->setChecked(true);
        return p.Run("127.0.0.1", "1400", "1", "500");
    });
    SKIP_IF_REFUSED(out);
    EXPECT_EQ(out, "Pinging 127.0.0.1 with 1400 bytes of data:\n\nPacket needs to be fragmented but DF set.\n\nOK.\n");
}

TEST(PingPageTest, NoEchoHandle) {
    NetNsSetup s;
    s.pingSockets = false;
    s.dropRawCapability = true;
    std::string out = InNamespace(s, [](PingPage& p) { return p.Run("127.0.0.1", "32", "1", "5"); });
    SKIP_IF_REFUSED(out);
    EXPECT_EQ(out, "ERROR: Could not initialize icmp.");
}

TEST(PingPageTest, MemoDropsOldestLinesAtItsLimits) {
    std::string out = InNamespace({}, [](PingPage& p) {
        std::string t;
        QPlainTextEdit* memo = p.form().MemoPingResults;
        for (int i = 0; i < 600; i++) p.form().PingWriteLn("line " + std::to_string(i));
        t += std::to_string(memo->document()->blockCount()) + " " +
             memo->document()->firstBlock().text().toStdString() + "; ";
        memo->clear();
        const std::string wide(1000, 'w');
        for (int i = 0; i < 40; i++) p.form().PingWriteLn(std::to_string(i % 10) + wide);
        t += std::to_string(memo->document()->blockCount()) + " " +
             std::to_string(memo->document()->characterCount() - 1) + " " +
             memo->document()->firstBlock().text().left(1).toStdString();
        return t;
    });
    SKIP_IF_REFUSED(out);
    // 501 lines at most; below 29,000 characters before the newest line
    // (28 lines of 1,001), so 29 lines after it.
    EXPECT_EQ(out, "501 line 99; 29 29057 1");
}

}  // namespace
}  // namespace treelume
