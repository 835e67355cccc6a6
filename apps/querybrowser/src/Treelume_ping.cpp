// The "Ping" page: ICMP echo requests to one IPv4 address.
#include "Treelume.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextBlock>
#include <QTextCursor>
#include <QThread>

#include <arpa/inet.h>

#include <icmp/icmpapi.h>

#include <vector>

namespace treelume {

namespace {

// Fallbacks used by StartPingClick: a size outside 1..kMaxPingBytes becomes 32 bytes, a timeout
// below 1 becomes 1000 ms, and a count below 1 becomes 4.
constexpr int kDefaultPingBytes = 32;
constexpr int kMaxPingBytes = 1400;
constexpr int kDefaultPingTimeout = 1000;
constexpr int kDefaultPingCount = 4;
constexpr int kPingPauseMs = 1000;
// The reply buffer handed to IcmpSendEcho; kMaxPingBytes stays below it.
constexpr DWORD kReplyBufferSize = 1500;
constexpr UCHAR kPingTtl = 32;

// "Quorvix", a zero, then the alphabet over and over.
std::vector<char> PingData(int size) {
    static const char kHead[] = "Quorvix";
    std::vector<char> data(static_cast<size_t>(size));
    for (int i = 0; i < size; i++)
        data[i] = i < static_cast<int>(sizeof kHead) ? kHead[i] : static_cast<char>('a' + (i - sizeof kHead) % 26);
    return data;
}

}  // namespace

// Out-of-range size and timeout values are replaced and written back into the form. A field that
// is not a number stops the ping, with the error box from ReadIntegerField.
void TFormTL32::StartPingClick() {
    if (echoHandle_ == INVALID_HANDLE_VALUE) {
        PingWriteLn("ERROR: Could not initialize icmp.");
        return;
    }
    std::optional<int32_t> size = ReadIntegerField(EditPingBytes);
    if (!size) return;
    if (*size < 1 || *size > kMaxPingBytes) {
        size = kDefaultPingBytes;
        EditPingBytes->setText(QString::number(kDefaultPingBytes));
    }
    std::optional<int32_t> timeout = ReadIntegerField(EditPingTimeout);
    if (!timeout) return;
    if (*timeout < 1) {
        timeout = kDefaultPingTimeout;
        EditPingTimeout->setText(QString::number(kDefaultPingTimeout));
    }
    IP_OPTION_INFORMATION options{kPingTtl, 0, static_cast<UCHAR>(CheckBoxPingDontFragment->isChecked() ? IP_FLAG_DF : 0),
                                  0, nullptr};
    const std::string host = EditPingHost->text().toStdString();
    const in_addr_t address = inet_addr(host.c_str());
    if (address == INADDR_NONE) {
        PingWriteLn("Bad IP address " + host);
        return;
    }
    PingWriteLn("Pinging " + host + " with " + std::to_string(*size) + " bytes of data:");
    PingWriteLn("");
    std::optional<int32_t> count = ReadIntegerField(EditPingRequests);
    if (!count) return;
    // Unlike size and timeout, a bad count is replaced without touching the field.
    if (*count < 1) count = kDefaultPingCount;

    std::vector<char> data = PingData(*size);
    std::vector<unsigned char> reply(kReplyBufferSize);
    bool timedOut = false;
    for (int32_t i = 1; i <= *count; i++) {
        // No pause after a timed-out request, since the wait for it already took the timeout.
        if (i != 1 && !timedOut) QThread::msleep(kPingPauseMs);
        timedOut = false;
        DWORD n = IcmpSendEcho(echoHandle_, address, data.data(), static_cast<WORD>(*size), &options, reply.data(),
                               kReplyBufferSize, static_cast<DWORD>(*timeout));
        if (n > 0) {
            const auto* r = reinterpret_cast<const ICMP_ECHO_REPLY*>(reply.data());
            in_addr from{r->Address};
            // A round trip under 1 ms prints as "time<10ms". For example, 0 gives time<10ms and 12
            // gives time=12ms.
            std::string time = r->RoundTripTime >= 1 ? "=" + std::to_string(r->RoundTripTime) : "<10";
            PingWriteLn("Reply from " + std::string(inet_ntoa(from)) + ": bytes=" + std::to_string(r->DataSize) +
                        ", time" + time + "ms" + ", TTL=" + std::to_string(r->Options.Ttl));
            continue;
        }
        // A zero result means no reply, and the reason is taken from GetLastError. Only a timeout
        // skips the next pause.
        DWORD error = GetLastError();
        if (error == IP_PACKET_TOO_BIG) {
            PingWriteLn("Packet needs to be fragmented but DF set.");
        } else if (error == IP_REQ_TIMED_OUT) {
            PingWriteLn("Request timed out.");
            timedOut = true;
        } else {
            PingWriteLn("Error: " + std::to_string(error));
        }
    }
    PingWriteLn("");
    PingWriteLn("OK.");
    PingWriteLn("");
}

// Drops leading lines until the text is under kPingMemoChars characters and at most kPingMemoLines
// lines, then appends. characterCount includes a final paragraph separator, hence the -1.
void TFormTL32::PingWriteLn(const std::string& text) {
    QPlainTextEdit* memo = MemoPingResults;
    QTextDocument* doc = memo->document();
    auto lines = [doc] { return doc->isEmpty() ? 0 : doc->blockCount(); };
    auto dropFirstLine = [doc] {
        QTextCursor c(doc->firstBlock());
        c.select(QTextCursor::BlockUnderCursor);
        // Extending the selection by one character takes the line break too, so no empty first
        // line is left behind.
        c.movePosition(QTextCursor::NextCharacter, QTextCursor::KeepAnchor);
        c.removeSelectedText();
    };
    memo->setUpdatesEnabled(false);
    while (lines() > 0 && doc->characterCount() - 1 >= kPingMemoChars) dropFirstLine();
    while (lines() > kPingMemoLines) dropFirstLine();
    memo->setUpdatesEnabled(true);
    memo->appendPlainText(QString::fromStdString(text));
}

}  // namespace treelume
