// Which command lines and environments count as a display, and the one
// line a program without one prints.
#include <qtbridge/displaycheck.h>

#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// One row: a name shown on failure, the options after the program name, and the values given to
// QT_QPA_PLATFORM, WAYLAND_DISPLAY and DISPLAY, with unset and empty both tried.
struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* platform;
    const char* wayland;
    const char* display;
    bool available;
};

TEST(DisplayCheck, CommandLineOrEnvironmentNamesADisplay) {
    const std::vector<Case> cases = {
        {"nothing", {}, nullptr, nullptr, nullptr, false},
        {"empty variables", {}, "", "", "", false},
        {"X display", {}, nullptr, nullptr, ":0", true},
        {"Wayland display", {}, nullptr, "wayland-0", nullptr, true},
        {"Qt platform", {}, "offscreen", nullptr, nullptr, true},
        {"-platform option", {"-platform", "offscreen"}, nullptr, nullptr, nullptr, true},
        {"-platform without a name", {"-platform"}, nullptr, nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        qvtest::ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
        qvtest::ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        qvtest::ScopedEnv display("DISPLAY", c.display);
        // argv is built as main() would get it: the program name, the case's options, then a null
        // entry; its pointers point into `args`, so `args` must stay unchanged until the call
        // returns.
        std::vector<std::string> args = {"pealix"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // Stderr is captured to check the single hint line: nothing when a display is found, the
        // exact line otherwise, as for "-platform" given without a name.
        testing::internal::CaptureStderr();
        const bool available = qtbridge::DisplayAvailable("pealix", static_cast<int>(args.size()), argv.data());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(available, c.available) << c.what;
        EXPECT_EQ(err, c.available ? ""
                                   : "pealix: no display: set DISPLAY, or QT_QPA_PLATFORM=offscreen for no windows\n")
            << c.what;
    }
}

}  // namespace
