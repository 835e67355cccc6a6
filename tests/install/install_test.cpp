// The installed tree as an administrator and an application developer use
// it: `cmake --install` into a fresh prefix; its manifest, headers,
// pkg-config files, library names, manual pages and desktop entries; an
// agent application built from the installed header with pkg-config alone,
// run against the installed daemon and read back by net-snmp's snmpget; the
// installed systemd unit checked by systemd-analyze.
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>

#include <gtest/gtest.h>

#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

namespace {

// Names of system headers whose stand-ins the suite installs, each in a
// folder of its own component.
constexpr const char* kSystemHeaderNames[] = {"windows.h", "winreg.h", "winsnmp.h", "tlhelp32.h", "icmpapi.h",
                                              "snmpext.h"};

bool Exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Runs a shell command line; its output and exit code.
qvtest::RunResult Shell(const std::string& line, const std::map<std::string, std::string>& env = {},
                        std::chrono::seconds limit = std::chrono::seconds(120)) {
    return qvtest::Run({"/bin/sh", "-c", line}, {}, limit, env);
}

// The build tree installed into a fresh prefix, stripped as the README
// says. cmake --install writes its manifest into the build folder, so
// installs of parallel tests take turns (flock) and each keeps a copy of
// its own.
class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string build = qvtest::BuildDir();
        auto r = qvtest::Run({"flock", build + "/install.lock", "/bin/sh", "-c",
                              "\"$0\" --install \"$1\" --prefix \"$2\" --strip && cp \"$1/install_manifest.txt\" \"$3\"",
                              QV_CMAKE_COMMAND, build, prefix(), manifestCopy()},
                             {}, std::chrono::seconds(180));
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    }
    std::string prefix() const { return dir_.file("prefix"); }
    std::string at(const std::string& relative) const { return prefix() + "/" + relative; }
    // The installed agent server as the daemon's agent, serving the beeper's
    // module to the community public; with the installed qvreg.
    void RegisterBeepAgent() const {
        const std::string params = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\SNMP\\Parameters";
        const std::string subtree = "HKLM\\SOFTWARE\\Quorvix\\QV-Vendra\\Subtrees\\Beep";
        const std::vector<std::vector<std::string>> settings = {
            {"add", "HKLM\\SOFTWARE\\Quorvix\\QV-Vendra\\CurrentVersion", "Pathname", "REG_SZ",
             at("lib/libvendrasrv.so")},
            {"add", params + "\\ExtensionAgents", "1", "REG_SZ", "SOFTWARE\\Quorvix\\QV-Vendra\\CurrentVersion"},
            {"add", params + "\\ValidCommunities", "public", "REG_DWORD", "4"},
            {"add", "HKLM\\SOFTWARE\\Quorvix\\QV-Vendra\\CurrentVersion\\MIB Subtrees", "beep", "REG_SZ",
             "SOFTWARE\\Quorvix\\QV-Vendra\\Subtrees\\Beep"},
            {"add", subtree, "MIB Subtree Root OID", "REG_SZ", "1.3.6.1.4.1.32473.99"},
            {"add", subtree, "MIB Subtree Identity", "REG_SZ", "the beeper"},
            {"add", subtree, "MIB Subtree Mibkit Module Identity", "REG_SZ", "QUORVIX-QVBEEP-MIB"},
        };
        for (auto args : settings) {
            args.insert(args.begin(), at("bin/qvreg"));
            auto r = qvtest::Run(args);
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
    }
    // The standard modules from the set-up script; the suite's own from the
    // installed tree.
    std::map<std::string, std::string> MibPath() const {
        return {{"QUORVIX_MIB_PATH", qvtest::StandardMibDir() + ":" + at("share/quorvix/suite-mibs")}};
    }
    std::string manifestCopy() const { return dir_.file("install_manifest.txt"); }
    // The installed files below `folder` whose names match `pattern`.
    std::vector<std::string> filesIn(const std::string& folder, const std::string& pattern) const {
        std::vector<std::string> found;
        const std::regex re(pattern);
        for (const auto& e : std::filesystem::directory_iterator(at(folder)))
            if (std::regex_match(e.path().filename().string(), re)) found.push_back(e.path().filename().string());
        std::sort(found.begin(), found.end());
        return found;
    }
    // The pkg-config packages installed: lib/pkgconfig/NAME.pc.
    std::vector<std::string> packages() const {
        std::vector<std::string> names;
        for (const std::string& f : filesIn("lib/pkgconfig", R"(.*\.pc)")) names.push_back(f.substr(0, f.size() - 3));
        return names;
    }
    std::map<std::string, std::string> pkgConfigEnv() const { return {{"PKG_CONFIG_PATH", at("lib/pkgconfig")}}; }

    qvtest::TempDir dir_;
};

TEST_F(Installed, EverythingLandsWhereAnAdministratorLooks) {
    for (const char* f : {"bin/qvreg", "bin/vendraset", "sbin/snmpsvc", "lib/libvendrasrv.so", "lib/libvendracli.so",
                          "lib/libmibkit.so", "lib/libqvkernel.so", "include/quorvix/vendracli.h",
                          "include/quorvix/vendratypes.h", "include/quorvix/win32/types.h",
                          "include/quorvix/win32/windows.h",
                          "share/quorvix/suite-mibs/QUORVIX-QVBEEP-MIB.mib", "lib/pkgconfig/vendracli.pc",
                          "lib/systemd/system/snmpsvc.service"})
        EXPECT_TRUE(Exists(at(f))) << f;
    // Nothing internal is published, and nothing of the build tree is named.
    EXPECT_FALSE(Exists(at("include/quorvix/commandwindow.h")));
    for (const char* name : kSystemHeaderNames)
        EXPECT_FALSE(Exists(at(std::string("include/quorvix/") + name))) << name;
    EXPECT_FALSE(Exists(at("bin/snmpsvc")));
    for (const char* f : {"sbin/snmpsvc", "bin/vendraset", "lib/libvendrasrv.so", "lib/libvendracli.so"}) {
        auto r = qvtest::Run({"readelf", "-d", at(f)});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find("$ORIGIN"), std::string::npos) << f << "\n" << r.out;
        EXPECT_EQ(r.out.find(qvtest::BuildDir()), std::string::npos) << f << "\n" << r.out;
    }
    const std::string unit = qvtest::ReadFile(at("lib/systemd/system/snmpsvc.service"));
    // A unit names its program by an absolute path: the configured prefix's.
    EXPECT_NE(unit.find("ExecStart=" QV_UNIT_SBINDIR "/snmpsvc -f\n"), std::string::npos) << unit;
    EXPECT_NE(unit.find("Type=notify\n"), std::string::npos) << unit;
}

TEST_F(Installed, AnAgentApplicationBuildsWithPkgConfigAndServesThroughTheInstalledDaemon) {
    // Only the installed tree: the header and library through pkg-config.
    const std::map<std::string, std::string> pc = {{"PKG_CONFIG_PATH", at("lib/pkgconfig")},
                                                   {"PKG_CONFIG_LIBDIR", "/nonexistent"}};
    const std::string app = dir_.file("agentapp");
    auto build = Shell(std::string(QV_CXX_COMPILER) + " -std=c++20 " + QV_APP_FLAGS + " " + QV_APP_SOURCE +
                           " $(pkg-config --cflags --libs vendracli) -o " + app,
                       pc);
    ASSERT_EQ(build.exitCode, 0) << build.out << build.err;

    qvtest::IsolatedSystem sys;
    RegisterBeepAgent();
    const int port = qvtest::FreeUdpPort();
    qvtest::Child daemon({at("sbin/snmpsvc"), "-f", "-a", "127.0.0.1", "-p", std::to_string(port)}, MibPath());
    ASSERT_TRUE(daemon.waitForOutput("with 1 extension agent(s)")) << daemon.err();

    qvtest::Child application({app});
    ASSERT_TRUE(application.waitForOutput("published", std::chrono::seconds(20), false)) << application.err();
    qvtest::TempDir state;
    auto get = qvtest::Run({"snmpget", "-On", "-v2c", "-c", "public", "-t", "2", "-r", "1",
                            "127.0.0.1:" + std::to_string(port), ".1.3.6.1.4.1.32473.99.1.1.0"},
                           {}, std::chrono::seconds(30), qvtest::NetSnmpToolEnv(state.path()));
    EXPECT_EQ(get.out, ".1.3.6.1.4.1.32473.99.1.1.0 = INTEGER: 880\n") << get.err;
    application.closeInput();
    EXPECT_EQ(application.wait(), 0) << application.err();
    kill(daemon.pid(), SIGTERM);
    EXPECT_EQ(daemon.wait(), 0) << daemon.err();
}

TEST_F(Installed, SystemdAcceptsTheServiceUnit) {
    if (access(QV_SYSTEMD_ANALYZE, X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    // verify wants the program to exist: the unit as it would be, had the
    // build been configured with this prefix.
    std::string unit = qvtest::ReadFile(at("lib/systemd/system/snmpsvc.service"));
    const std::string configured = "ExecStart=" QV_UNIT_SBINDIR "/snmpsvc";
    const size_t pos = unit.find(configured);
    ASSERT_NE(pos, std::string::npos) << unit;
    unit.replace(pos, configured.size(), "ExecStart=" + at("sbin/snmpsvc"));
    const std::string copy = dir_.file("snmpsvc.service");
    qvtest::WriteFile(copy, unit);
    auto r = qvtest::Run({QV_SYSTEMD_ANALYZE, "verify", copy});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out + r.err, "");
}

// The unit's CapabilityBoundingSet as setpriv's --bounding-set.
std::string BoundingSetOf(const std::string& unit) {
    const std::string key = "\nCapabilityBoundingSet=";
    const size_t at = unit.find(key);
    if (at == std::string::npos)
        return {};
    std::istringstream caps(unit.substr(at + key.size(), unit.find('\n', at + 1) - at - key.size()));
    std::string set = "-all";
    for (std::string cap; caps >> cap;) {
        std::transform(cap.begin(), cap.end(), cap.begin(), [](unsigned char c) { return char(std::tolower(c)); });
        set += ",+" + cap.substr(cap.rfind("cap_", 0) == 0 ? 4 : 0);
    }
    return set;
}

// The installed daemon under the capabilities the installed unit leaves it,
// with each form of the Client Group setting: a group it can apply, and one
// line naming the group where it cannot.
TEST_F(Installed, TheDaemonServesUnderTheUnitsCapabilitiesWithAClientGroup) {
    const group* g = getgrnam("daemon");
    if (!g)
        GTEST_SKIP() << "no group \"daemon\" on this machine";
    const gid_t gid = g->gr_gid;
    const std::string bounding = BoundingSetOf(qvtest::ReadFile(at("lib/systemd/system/snmpsvc.service")));
    ASSERT_NE(bounding.find("+net_bind_service"), std::string::npos) << bounding;
    std::string withoutChown = bounding;
    if (const size_t c = withoutChown.find(",+chown"); c != std::string::npos)
        withoutChown.erase(c, 7);
    struct Case {
        const char* name;
        std::string group;
        std::string bounding;
        std::string line;   // what the agent server says when it cannot start
    } cases[] = {
        {"no group", "", bounding, ""},
        {"a group", "daemon", bounding, ""},
        {"no such group", "nosuchgroup",  bounding, "\"nosuchgroup\" is no group of this machine"},
        {"no right to give the group", "daemon", withoutChown,
         "cannot be given to group \"daemon\" (Access is denied.); that needs the service to be a member"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::IsolatedSystem sys;
        RegisterBeepAgent();
        if (!c.group.empty()) {
            auto r = qvtest::Run({at("bin/qvreg"), "add", "HKLM\\SOFTWARE\\Quorvix\\QV-Vendra\\CurrentVersion",
                                  "Client Group", "REG_SZ", c.group});
            ASSERT_EQ(r.exitCode, 0) << r.err;
        }
        const int port = qvtest::FreeUdpPort();
        qvtest::Child daemon({"setpriv", "--bounding-set=" + c.bounding, "--inh-caps=-all", "--no-new-privs",
                              at("sbin/snmpsvc"), "-f", "-a", "127.0.0.1", "-p", std::to_string(port)},
                             MibPath());
        ASSERT_TRUE(daemon.waitForOutput("listening on")) << daemon.err();
        if (c.line.empty()) {
            EXPECT_NE(daemon.err().find("with 1 extension agent(s)"), std::string::npos) << daemon.err();
            struct stat st {};
            const std::string mutex = qvtest::ObjectDataPath(sys.objectNamespace(), "QUORVIX_VENDRA_CW_MUTEX");
            ASSERT_EQ(stat(mutex.c_str(), &st), 0) << mutex;
            if (!c.group.empty()) {
                EXPECT_EQ(st.st_gid, gid);
            }
        } else {
            EXPECT_EQ(qvtest::CountOf(daemon.err(), c.line), 1u) << daemon.err();
            EXPECT_NE(daemon.err().find("with 0 extension agent(s)"), std::string::npos) << daemon.err();
        }
        kill(daemon.pid(), SIGTERM);
        EXPECT_EQ(daemon.wait(), 0) << daemon.err();
    }
}

TEST_F(Installed, TheManifestListsEveryInstalledFile) {
    std::set<std::string> listed;
    std::istringstream lines(qvtest::ReadFile(manifestCopy()));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty()) listed.insert(line);
    std::set<std::string> present;
    for (const auto& e : std::filesystem::recursive_directory_iterator(prefix()))
        if (!e.is_directory() || e.is_symlink()) present.insert(e.path().string());
    EXPECT_EQ(listed, present);
    EXPECT_TRUE(listed.count(at("lib/systemd/system/snmpsvc.service")));
    // Only the suite's own modules; the tests' modules stay in the sources.
    EXPECT_EQ(filesIn("share/quorvix/suite-mibs", ".*"),
              (std::vector<std::string>{"QUORVIX-QVBEEP-MIB.mib", "QUORVIX-SMI.mib"}));
}

// Every shared library: libNAME.so -> libNAME.so.1 -> libNAME.so.1.x.y, the
// soname libNAME.so.1, which the programs record, and a NAME.pc.
TEST_F(Installed, LibrariesHaveVersionedNamesAndPackages) {
    const std::vector<std::string> links = filesIn("lib", R"(lib.*\.so)");
    ASSERT_FALSE(links.empty());
    for (const std::string& link : links) {
        const std::string major = link + ".1";
        EXPECT_EQ(std::filesystem::read_symlink(at("lib/" + link)).string(), major);
        const std::string full = std::filesystem::read_symlink(at("lib/" + major)).string();
        EXPECT_TRUE(std::regex_match(full, std::regex(std::regex_replace(major, std::regex(R"(\.)"), R"(\.)") +
                                                      R"(\.[0-9]+\.[0-9]+)")))
            << full;
        auto r = qvtest::Run({"readelf", "-d", at("lib/" + link)});
        EXPECT_NE(r.out.find("Library soname: [" + major + "]"), std::string::npos) << link << "\n" << r.out;
        const std::string name = link.substr(3, link.size() - 6);
        EXPECT_TRUE(Exists(at("lib/pkgconfig/" + name + ".pc"))) << name;
    }
    auto r = qvtest::Run({"readelf", "-d", at("bin/vendraset")});
    EXPECT_NE(r.out.find("Shared library: [libvendracli.so.1]"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Shared library: [libvendracli.so]"), std::string::npos) << r.out;
}

// Each package resolves against the installed prefix alone (and the
// system's Qt), and every installed header compiles on its own with them.
TEST_F(Installed, EveryHeaderCompilesWithThePackagesFlags) {
    std::string all;
    for (const std::string& name : packages()) {
        auto r = qvtest::Run({"pkg-config", "--cflags", "--libs", name}, {}, std::chrono::seconds(30), pkgConfigEnv());
        ASSERT_EQ(r.exitCode, 0) << name << ": " << r.err;
        EXPECT_NE(r.out.find("-I" + at("lib/pkgconfig/../../include/quorvix")), std::string::npos) << name << ": " << r.out;
        EXPECT_NE(r.out.find("-l" + name), std::string::npos) << name << ": " << r.out;
        all += " " + name;
    }
    auto cflags = qvtest::Run({"/bin/sh", "-c", "pkg-config --cflags" + all}, {}, std::chrono::seconds(30), pkgConfigEnv());
    ASSERT_EQ(cflags.exitCode, 0) << cflags.err;
    std::string includes = cflags.out;
    includes.erase(includes.find_last_not_of(" \n") + 1);
    // One source file a header, compiled eight at a time.
    const std::string sources = dir_.file("headers");
    std::filesystem::create_directory(sources);
    std::map<std::string, std::string> headerOf;
    for (const auto& e : std::filesystem::recursive_directory_iterator(at("include/quorvix"))) {
        if (e.is_directory()) continue;
        const std::string header = e.path().lexically_relative(at("include/quorvix")).string();
        const std::string source = sources + "/h" + std::to_string(headerOf.size()) + ".cpp";
        qvtest::WriteFile(source, "#include <" + header + ">\n");
        headerOf[source] = header;
    }
    ASSERT_FALSE(headerOf.empty());
    // Every header of the tree: minutes on a loaded machine.
    auto r = Shell("ls " + sources + "/*.cpp | xargs -P 8 -I{} sh -c '" + QV_CXX_COMPILER +
                       " -std=c++20 -fsyntax-only " + includes + " {} 2>{}.err || echo {}'",
                   {}, std::chrono::seconds(480));
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::istringstream failed(r.out);
    for (std::string source; std::getline(failed, source);)
        ADD_FAILURE() << headerOf[source] << " does not compile on its own:\n" << qvtest::ReadFile(source + ".err");
}

// A program with headers of its own under the names of system headers
// whose stand-ins the suite installs gets its own, whatever package's flags
// stand before them on its command line; the suite's headers still find
// their stand-ins.
TEST_F(Installed, AProgramsOwnSystemHeadersAreNotShadowedByAnyPackage) {
    const std::string own = dir_.file("own");
    std::filesystem::create_directory(own);
    std::string program;
    for (size_t i = 0; i < std::size(kSystemHeaderNames); ++i) {
        const std::string marker = "OWN_HEADER_" + std::to_string(i);
        qvtest::WriteFile(own + "/" + kSystemHeaderNames[i], "#define " + marker + " 1\n");
        program += std::string("#include <") + kSystemHeaderNames[i] + ">\n#ifndef " + marker + "\n#error " +
                   kSystemHeaderNames[i] + " is not the program's own\n#endif\n";
    }
    const std::string source = dir_.file("ownheaders.cpp");
    qvtest::WriteFile(source, program + "#include <vendracli.h>\nint main() { return 0; }\n");
    for (const std::string& name : packages()) {
        auto r = Shell(std::string(QV_CXX_COMPILER) + " -std=c++20 -fsyntax-only $(pkg-config --cflags " + name +
                           " vendracli) -I" + own + " " + source,
                       pkgConfigEnv());
        EXPECT_EQ(r.exitCode, 0) << name << ":\n" << r.out << r.err;
    }
}

// Every installed program and library is built as distributions build
// packages: relocations read-only and bound at start; programs are PIE;
// nothing keeps debug information after the stripped install. The main
// programs and libraries guard their stacks (and, in the optimised build,
// call libc fortified): a small library may have no function that needs it.
TEST_F(Installed, ProgramsAndLibrariesAreHardenedAndStripped) {
    std::istringstream lines(qvtest::ReadFile(manifestCopy()));
    size_t elves = 0;
    for (std::string file; std::getline(lines, file);) {
        if (std::filesystem::is_symlink(file) || qvtest::ReadFile(file).rfind("\x7f" "ELF", 0) != 0) continue;
        ++elves;
        SCOPED_TRACE(file);
        const auto dynamic = qvtest::Run({"readelf", "-d", "-W", file});
        EXPECT_TRUE(std::regex_search(dynamic.out, std::regex(R"(\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*NOW)")))
            << dynamic.out;
        const auto headers = qvtest::Run({"readelf", "-l", "-S", "-W", file});
        EXPECT_NE(headers.out.find("GNU_RELRO"), std::string::npos);
        EXPECT_EQ(headers.out.find(".debug_info"), std::string::npos);
        if (file.find("/bin/") != std::string::npos) {
            EXPECT_TRUE(std::regex_search(dynamic.out, std::regex(R"(\(FLAGS_1\).*PIE)"))) << dynamic.out;
        }
    }
    EXPECT_GT(elves, 10u);
    for (const char* file : {"sbin/snmpsvc", "bin/vendraset", "bin/qvreg", "bin/askwatch", "bin/vendraxhost",
                             "lib/libvendrasrv.so", "lib/libvendracli.so", "lib/libwsnmp32.so", "lib/libqvkernel.so"}) {
        const auto symbols = qvtest::Run({"readelf", "--dyn-syms", "-W", at(file)});
        EXPECT_TRUE(std::regex_search(symbols.out, std::regex(R"( (__stack_chk_fail|__[a-z_]+_chk)(@|$))",
                                                               std::regex::multiline)))
            << file << ": no stack protector or fortified call";
    }
}

TEST_F(Installed, ACProgramBuildsAgainstAnInstalledHeaderAndLibrary) {
    const std::string app = dir_.file("digestapp");
    auto build = Shell(std::string(QV_C_COMPILER) + " " + QV_APP_FLAGS + " " + QV_DIGEST_APP_SOURCE +
                           " $(pkg-config --cflags --libs cipherlib) -o " + app,
                       pkgConfigEnv());
    ASSERT_EQ(build.exitCode, 0) << build.out << build.err;
    auto run = qvtest::Run({app});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.out, "900150983cd24fb0d6963f7d28e17f72\n");
}

// Each page renders without a warning, and names every option its
// program's usage lists.
TEST_F(Installed, ManualPagesRenderAndDescribeTheOptions) {
    struct Page {
        const char* file;
        std::vector<std::string> usage;  // prints the program's usage
    };
    const std::vector<Page> pages = {
        {"man8/snmpsvc.8", {"sbin/snmpsvc", "-h"}},
        {"man1/vendraset.1", {"bin/vendraset"}},
        {"man1/qvreg.1", {"bin/qvreg", "--help"}},
        {"man1/vendraxhost.1", {"bin/vendraxhost", "-?"}},
        {"man1/askwatch.1", {}},
    };
    const std::regex option(R"((^|[\s\[])(--[a-z]+|-[a-zA-Z]))");
    for (const Page& page : pages) {
        const std::string file = at(std::string("share/man/") + page.file);
        auto roff = qvtest::Run({"groff", "-man", "-Tutf8", "-ww", "-z", file});
        EXPECT_EQ(roff.exitCode, 0) << page.file << roff.err;
        EXPECT_EQ(roff.err, "") << page.file;
        auto shown = qvtest::Run({"man", "-l", file}, {}, std::chrono::seconds(30), {{"MANWIDTH", "200"}});
        EXPECT_EQ(shown.exitCode, 0) << page.file << shown.err;
        const std::string text = std::regex_replace(shown.out, std::regex(".\b"), "");
        EXPECT_NE(text.find("NAME"), std::string::npos) << page.file;
        // The source's markup rendered, none left as text.
        std::smatch left;
        EXPECT_FALSE(std::regex_search(text, left, std::regex(R"(_[A-Za-z][A-Za-z0-9-]*_(?![A-Za-z0-9_])|\*[A-Za-z-][A-Za-z0-9-]*\*)")))
            << page.file << " shows " << left.str();
        if (page.usage.empty()) continue;
        std::vector<std::string> argv = page.usage;
        argv[0] = at(argv[0]);
        auto usage = qvtest::Run(argv, {}, std::chrono::seconds(30));
        const std::string listed = usage.out + usage.err;
        size_t options = 0;
        for (std::sregex_iterator it(listed.begin(), listed.end(), option), end; it != end; ++it, ++options) {
            const std::string opt = (*it)[2];
            EXPECT_TRUE(std::regex_search(text, std::regex("(^|[\\s\\[|,])" + opt)))
                << page.file << " does not describe " << opt;
        }
        EXPECT_GT(options, 0u) << page.file << ": no option in\n" << listed;
    }
}

TEST_F(Installed, DesktopEntriesAreValidAndNameInstalledProgramsAndIcons) {
    const std::vector<std::string> entries = filesIn("share/applications", R"(.*\.desktop)");
    EXPECT_EQ(entries, (std::vector<std::string>{"quorvix-pealix.desktop", "quorvix-taskory.desktop",
                                                 "quorvix-treelume.desktop"}));
    for (const std::string& entry : entries) {
        const std::string file = at("share/applications/" + entry);
        auto r = qvtest::Run({"desktop-file-validate", file});
        EXPECT_EQ(r.exitCode, 0) << entry;
        EXPECT_EQ(r.out + r.err, "") << entry;
        const std::string text = qvtest::ReadFile(file);
        std::smatch exec, icon;
        ASSERT_TRUE(std::regex_search(text, exec, std::regex("\nExec=([^ \n]+)"))) << entry;
        EXPECT_TRUE(Exists(at("bin/" + exec[1].str()))) << entry;
        ASSERT_TRUE(std::regex_search(text, icon, std::regex("\nIcon=([^\n]+)"))) << entry;
        // The icon in the size folder its PNG header says.
        bool found = false;
        for (const auto& size : std::filesystem::directory_iterator(at("share/icons/hicolor"))) {
            const std::string png = size.path().string() + "/apps/" + icon[1].str() + ".png";
            if (!Exists(png)) continue;
            found = true;
            const std::string data = qvtest::ReadFile(png);
            ASSERT_GE(data.size(), 24u) << png;
            EXPECT_EQ(data.substr(1, 3), "PNG") << png;
            auto be32 = [&](size_t at) {
                return (uint32_t(uint8_t(data[at])) << 24) | (uint32_t(uint8_t(data[at + 1])) << 16) |
                       (uint32_t(uint8_t(data[at + 2])) << 8) | uint32_t(uint8_t(data[at + 3]));
            };
            const std::string side = std::to_string(be32(16));
            EXPECT_EQ(be32(16), be32(20)) << png;
            EXPECT_EQ(size.path().filename().string(), side + "x" + side) << png;
        }
        EXPECT_TRUE(found) << entry << ": no icon " << icon[1];
    }
}

// Without a display the window programs say so in one line instead of
// Qt's abort.
TEST_F(Installed, WindowProgramsWithoutADisplaySaySo) {
    for (const std::string program : {"pealix", "Treelume", "Taskory"}) {
        auto r = qvtest::Run({"/usr/bin/env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "-u", "QT_QPA_PLATFORM",
                              at("bin/" + program)});
        EXPECT_EQ(r.exitCode, 1) << program << r.err;
        EXPECT_EQ(r.err, program + ": no display: set DISPLAY, or QT_QPA_PLATFORM=offscreen for no windows\n");
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
