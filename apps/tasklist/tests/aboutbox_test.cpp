// The about box: system lines from the version port and the registry, the
// memory line, and the icon thread's life.
#include "testapp.h"

#include <About.h>

#include <gtest/gtest.h>

#include <QLabel>
#include <QTabWidget>

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/utsname.h>
#include <registry/winreg.h>

namespace {

// Writes one value under HKEY_LOCAL_MACHINE, creating the key if needed. Exactly value.size()
// bytes are stored, so no ending zero is added, and a string with a zero inside keeps the bytes
// after it. The owner-text test relies on this to hand the box data that is not a plain zero-ended
// string.
void SetText(const char* path, const char* name, const std::string& value, DWORD type = REG_SZ) {
    HKEY key;
    ASSERT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                              nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(value.data()),
                             static_cast<DWORD>(value.size())),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

constexpr const char* kNtKey = "SOFTWARE\\MICROSOFT\\Windows NT\\CurrentVersion";
constexpr const char* k95Key = "SOFTWARE\\MICROSOFT\\Windows\\CurrentVersion";
constexpr const char* kOptions = "System\\CurrentControlSet\\Control\\ProductOptions";

// Builds a version query that fills in the four given fields and reports success, so the box words
// its line from these numbers instead of the running system. The expected lines show only the
// build's low 16 bits: 0x05650565 gives "Build 1381" and 0x040A07CE gives "Build 1998".
TAboutBox::VersionQuery Answer(DWORD platform, DWORD major, DWORD minor, DWORD build) {
    return [=](LPOSVERSIONINFOA info) {
        info->dwPlatformId = platform;
        info->dwMajorVersion = major;
        info->dwMinorVersion = minor;
        info->dwBuildNumber = build;
        return TRUE;
    };
}

// The icon threads among the process's tasks (Qt starts threads of its own).
int TaskCount() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    // Skips "." and "..". Each comm file ends in a newline, so the name is compared with "\n"
    // appended, and the boolean adds 1 for each match.
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::string comm = qvtest::ReadFile(std::string("/proc/self/task/") + e->d_name + "/comm");
        n += comm == std::string(TMoveIcon::kThreadName) + "\n";
    }
    closedir(d);
    return n;
}

class AboutBox : public ::testing::Test {
protected:
    AppReady app_;
    void SetUp() override { TestApp(); }
    qvtest::IsolatedSystem system_;
};

TEST_F(AboutBox, VersionLines) {
    struct Case {
        const char* productType;   // nullptr: no ProductOptions key
        const char* line;
    };
    // A known product type adds two spaces and a word before the build. An unknown one is appended
    // right after the version ("4.0Other"), and a missing key adds nothing. The lowercase
    // "servernt" still gives Server.
    for (Case c : {Case{"WinNT", "Running on Windows NT 4.0 Workstation  (Build 1381)"},
                   Case{"servernt", "Running on Windows NT 4.0 Server  (Build 1381)"},
                   Case{"LanmanNT", "Running on Windows NT 4.0 Advanced server  (Build 1381)"},
                   Case{"Other", "Running on Windows NT 4.0Other (Build 1381)"},
                   Case{nullptr, "Running on Windows NT 4.0 (Build 1381)"}}) {
        SCOPED_TRACE(c.line);
        // Each case gets a fresh isolated system, so the ProductOptions value of one case does not
        // carry into the next.
        qvtest::IsolatedSystem fresh;
        SetText(kNtKey, "RegisteredOwner", "Ada");
        if (c.productType) SetText(kOptions, "ProductType", c.productType);
        TAboutBox box(nullptr, Answer(VER_PLATFORM_WIN32_NT, 4, 0, 0x05650565));
        EXPECT_EQ(box.LabelVersion->text(), c.line);
        EXPECT_EQ(box.LabelRegisteredOwner->text(), "Ada");
        EXPECT_EQ(box.LabelRegisteredOrganization->text(), "Unknown");
    }
    // The loop's isolated systems are gone here, so the owner written to the NT key no longer
    // shows. A 95-platform box reads the other key, where only the organization is set.
    SetText(k95Key, "RegisteredOrganization", "Quorvix");
    TAboutBox win95(nullptr, Answer(VER_PLATFORM_WIN32_WINDOWS, 4, 10, 0x040A07CE));
    EXPECT_EQ(win95.LabelVersion->text(), "Running on Windows 95 4.10 (Build 1998)");
    EXPECT_EQ(win95.LabelRegisteredOwner->text(), "Unknown");
    EXPECT_EQ(win95.LabelRegisteredOrganization->text(), "Quorvix");
}

TEST_F(AboutBox, WithoutTheKeyOrTheVersionTheDesignedLineStays) {
    utsname u{};
    uname(&u);
    const QString designed = QString("Running on Linux ") + u.release;
    // A box built with no version query of its own keeps its designed Linux line when the matching
    // registry key is absent.
    TAboutBox layer;   // the kernel layer says NT; no such key here
    EXPECT_EQ(layer.LabelVersion->text(), designed);
    EXPECT_EQ(layer.LabelRegisteredOwner->text(), "Unknown");
    SetText(kNtKey, "RegisteredOwner", "Ada");
    // Even with an owner stored, a failing version query leaves both the version line and the
    // owner at their designed texts.
    TAboutBox failed(nullptr, [](LPOSVERSIONINFOA) { return FALSE; });
    EXPECT_EQ(failed.LabelVersion->text(), designed);
    EXPECT_EQ(failed.LabelRegisteredOwner->text(), "Unknown");
}

TEST_F(AboutBox, OwnerTextsAreReadWithinTheirBytes) {
    struct Case {
        std::string data;
        DWORD type;
        const char* shown;
    };
    // The first case has a zero inside its eight bytes and shows only the text before it. The
    // binary value has no ending zero and still shows whole. 254 bytes show whole, while 300 bytes
    // give "Unknown".
    for (const Case& c : {Case{std::string("Ada\0junk", 8), REG_SZ, "Ada"},
                          Case{"NoEndZero", REG_BINARY, "NoEndZero"},
                          Case{std::string(254, 'a'), REG_SZ, nullptr},
                          Case{std::string(300, 'b'), REG_SZ, "Unknown"}}) {
        SCOPED_TRACE(c.data.size());
        SetText(kNtKey, "RegisteredOwner", c.data, c.type);
        TAboutBox box(nullptr, Answer(VER_PLATFORM_WIN32_NT, 4, 0, 1381));
        EXPECT_EQ(box.LabelRegisteredOwner->text(),
                  c.shown ? QString(c.shown) : QString::fromStdString(c.data));
    }
}

TEST_F(AboutBox, PhysicalMemoryInKilobytesWithGroups) {
    std::ifstream in("/proc/meminfo");
    std::string name;
    unsigned long long kb = 0;
    in >> name >> kb;
    // Groups the digits in threes from the right. For 16384256 (eight digits), commas go before
    // indexes 2 and 5, since (8-2)%3 and (8-5)%3 are 0, giving "16,384,256".
    std::string digits = std::to_string(kb), grouped;
    for (size_t i = 0; i < digits.size(); ++i) {
        if (i && (digits.size() - i) % 3 == 0) grouped += ',';
        grouped += digits[i];
    }
    TAboutBox box;
    EXPECT_EQ(box.LabelPhysMemory->text().toStdString(), grouped + " KB");
}

TEST_F(AboutBox, OneIconThreadPerShowMovingFromItsStart) {
    const int base = TaskCount();
    // No icon thread may be left over from an earlier test, or every count below would be off by
    // it.
    EXPECT_EQ(base, 0);
    {
        TAboutBox box;
        const TMoveIcon::Limits l = box.MeasureLimits();
        // The start x is 28 - 21 = 7.
        EXPECT_EQ(l.x0, 56 / 2 - 42 / 2);
        EXPECT_EQ(l.y0, 12);
        box.show();
        EXPECT_EQ(box.AboutPageControl->currentWidget(), box.TabSheet1);
        ASSERT_TRUE(PumpUntil([&] { return box.IconShown(); }));
        EXPECT_EQ(TaskCount(), base + 1);
        EXPECT_EQ(box.IconPosition().x(), l.x0);   // down the left strip first
        // The icon moves down the left strip first: y grows more than 3 past the start while x
        // stays put.
        EXPECT_TRUE(PumpUntil([&] { return box.IconPosition().y() > l.y0 + 3; }));
        EXPECT_EQ(box.IconPosition().x(), l.x0);

        TMoveIcon* first = box.IconThread();
        // A second FormShow on a shown box replaces the thread. The old one must stop, so the
        // count settles back at one, and the new icon starts again near the top.
        box.FormShow();   // shown again: the first stops, a new one starts at the top
        EXPECT_NE(box.IconThread(), first);
        EXPECT_TRUE(PumpUntil([&] { return TMoveIcon::RunningThreads() == 1 && TaskCount() == base + 1; }));
        EXPECT_TRUE(PumpUntil([&] { return box.IconPosition().y() < l.y0 + 3; }));

        box.hide();
        EXPECT_EQ(box.IconThread(), nullptr);
        EXPECT_TRUE(PumpUntil([&] { return TMoveIcon::RunningThreads() == 0 && TaskCount() == base; }));
        // Leaving the scope now destroys the box while a thread runs; the check after the scope
        // shows that thread still ends.
        box.show();   // destroyed while shown: the thread still ends, nothing leaks
        ASSERT_TRUE(PumpUntil([&] { return TMoveIcon::RunningThreads() == 1; }));
    }
    EXPECT_TRUE(PumpUntil([&] { return TMoveIcon::RunningThreads() == 0 && TaskCount() == base; }));
    // Runs the deferred deletions still queued, so none of them reaches the next test.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(AboutBox, ContactPageLaysOutTheLogo) {
    TAboutBox box;
    box.AboutPageControl->setCurrentWidget(box.TabSheet2);
    // The logo sits 3 pixels into Panel2, which is 6 pixels larger each way, leaving a 3-pixel
    // margin all round. Panel1 adds 3 more above and below and centres Panel2 across its width.
    EXPECT_EQ(box.Image1->pos(), QPoint(3, 3));
    EXPECT_EQ(box.Panel2->size(), box.Image1->size() + QSize(6, 6));
    EXPECT_EQ(box.Panel1->height(), box.Panel2->height() + 6);
    EXPECT_EQ(box.Panel2->x(), (box.Panel1->width() - box.Panel2->width()) / 2);
    EXPECT_EQ(box.Panel2->y(), 3);
}

}  // namespace
