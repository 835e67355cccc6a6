// vendraset as users run it: the SNMP service daemon loads the agent server
// with the beeper module, vendraset works on it, net-snmp's tools look on.
// Outputs are compared whole; only handles, ids and times are placeholders.
#include <testsupport/agentdaemon.h>
#include <testsupport/netsnmp.h>
#include <testsupport/testsupport.h>
#include <vendracli.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// The beeper subtree root. kEntry and kControl extend it, and the expected texts below are built
// from these three, so a row or object OID must appear exactly as the tool prints it.
const std::string kBeep = "1.3.6.1.4.1.32473.99";
const std::string kEntry = kBeep + ".1.9.1";   // speakerFreqEntry
const std::string kControl = kBeep + ".1.4";    // speakerControl

// Every run's output starts with this banner, whether it shows usage, fails or succeeds, so each
// expected text below is kBanner followed by the rest.
const std::string kBanner = "\nVENDRASET - SNMP Vendra set utility  Version 1.0 (fixed)\n";
// Equals the entries of kUsageLines joined in order, up to the terminating empty entry. The
// one-character "\n" entries show up here as line ends folded into the neighbouring literal.
const std::string kUsage =
    "\nUsage: vendraset \n"
    "\nOptions (No space between switch and parameter):\n"
    "\n   -v              Print Vendra framework version."
    "\n   -p              Print parameters."
    "\n   -o              Print MIB modules handled by Vendra."
    "\n   -c              Print clients connected to Vendra."
    "\n   -e oid          Print table entries."
    "\n   -t oid          Print table entries with leafs."
    "\n   -a oid -i oid   Add table entry [a - table entry oid, i - instance oid]."
    "\n   -r oid -i oid   Remove table entry [r - table entry oid, i - instance oid]."
    "\n   -w module_id    Load module."
    "\n   -s oid          Object identifier."
    "\n   -m type value   Value (-s must be specified)."
    "\n                   Types: o octets, i integer, d oid, u unsigned integer"
    "\n                          g gauge, t timeticks, c counter, a IP address, "
    "\n                          p NSAP address, b bits, q opaque, n null.\n"
    "\nExamples: \n"
    "\nvendraset -i -c"
    "\nvendraset -e1.3.6.1.4.1.32473.99.1"
    "\nvendraset -t1.3.6.1.4.1.32473.99.1"
    "\nvendraset -a1.3.6.1.4.1.32473.99.1 -i120"
    "\nvendraset -r1.3.6.1.4.1.32473.99.1 -i120"
    "\nvendraset -s1.3.6.1.4.1.32473.99.1.4 -mi2"
    "\nvendraset -wQUORVIX-QVBEEP-MIB -sspeakerControl -mi2"
    "\nvendraset -s1.3.6.1.4.1.32473.99.1.9.1.2.50 -mo\"Some octets\""
    "\nvendraset -wQUORVIX-QVBEEP-MIB -sspeakerFreqDescr.50 -mo\"Some octets\""
    "\nvendraset -wQUORVIX-QVBEEP-MIB -sspeakerFreqEntry.2.50 -mo\"Some octets\"\n"
    "\nUse 'vendraset > file' or 'vendraset | more' when output is larger than screen.\n";

// Matches `text` against `pattern`, where "<H>" stands for eight upper-case
// hex digits, "<N>" for decimal digits and "<T>" for a ctime text with its
// line break; everything else must be equal.
bool Matches(const std::string& text, const std::string& pattern) {
    // t walks the text and p walks the pattern. Each placeholder uses up exactly three pattern
    // characters but a varying span of text.
    size_t t = 0, p = 0;
    // Accepts upper-case hex only, so a handle printed as 0x00a1b2c3 fails to match and the tool's
    // hex output must be in capitals.
    auto isHex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); };
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    while (p < pattern.size()) {
        if (pattern.compare(p, 3, "<H>") == 0) {
            // Exactly eight digits. With pattern "0x<H>\n", the text "0x00A1B2C3\n" matches, but
            // "0x1A2B\n" fails because the newline sits where the fifth digit should be.
            for (int i = 0; i < 8; ++i, ++t)
                if (t >= text.size() || !isHex(text[t])) return false;
            p += 3;
        } else if (pattern.compare(p, 3, "<N>") == 0) {
            // At least one digit, then as many as follow: "(handle = <N>)" matches "(handle = 42)"
            // but not "(handle = )".
            if (t >= text.size() || !isDigit(text[t])) return false;
            while (t < text.size() && isDigit(text[t])) ++t;
            p += 3;
        } else if (pattern.compare(p, 3, "<T>") == 0) {
            // "Tue Dec 15 09:07:27 2026\n"
            if (text.size() < t + 25 || text[t + 3] != ' ' || text[t + 13] != ':' || text[t + 16] != ':' ||
                text[t + 24] != '\n')
                return false;
            // The 25 characters include the line break, so patterns put no "\n" right after <T>;
            // see the Process line in the client listing.
            t += 25;
            p += 3;
        } else {
            // Outside placeholders, text and pattern must agree one character at a time.
            if (t >= text.size() || text[t] != pattern[p]) return false;
            ++t;
            ++p;
        }
    }
    // Requiring the whole text to be used up makes any trailing output fail, so every expected
    // text must run through to the final "Finished.".
    return t == text.size();
}

// Binds the result to r_ once, so an argument such as Vendraset(...) runs the program a single
// time. On failure both checks print the captured output. The do-while lets the macro be used as
// one statement.
#define EXPECT_OUTPUT(result, code, pattern)                                         \
    do {                                                                             \
        const auto& r_ = (result);                                                   \
        EXPECT_EQ(r_.exitCode, (code)) << r_.out << r_.err;                          \
        EXPECT_TRUE(Matches(r_.out, (pattern))) << "--- got:\n"                      \
                                                << r_.out << "\n--- wanted:\n"       \
                                                << (pattern);                        \
    } while (0)

// argv[0] is the built binary's path, which the client listing later expects word for word as the
// file name.
qvtest::RunResult Vendraset(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {qvtest::BinPath("vendraset")};
    argv.insert(argv.end(), args.begin(), args.end());
    return qvtest::Run(argv);
}

// The lines a run prints when the server is not there.
std::string NoServerEnd() {
    // Has no trailing line break, since Matches needs the whole text to end exactly here.
    return "\nFramework initialization error: 305 Failed while trying to connect the agent\nFinished.";
}

// No daemon is started, so every run that needs the server ends with NoServerEnd().
class SetUtilityAlone : public ::testing::Test {
protected:
    qvtest::IsolatedSystem sys_;
    qvtest::ScopedEnv mibPath_{"QUORVIX_MIB_PATH", QV_TEST_MIB_PATH};
};

// Even the usage run exits 0. The cases also cover a bare "-" and a digit after the dash, neither
// of which is a known letter.
TEST_F(SetUtilityAlone, UsageForNoArgumentsAndUnknownSwitches) {
    // The bad switch wins wherever it stands: nothing else runs.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {}, {"-x"}, {"-c", "-b"}, {"-v", "-a" + kEntry, "-i5", "/q"}, {"-"}, {"-o", "-1"}}) {
        EXPECT_OUTPUT(Vendraset(args), 0, kBanner + kUsage);
    }
}

TEST_F(SetUtilityAlone, WithoutServerParametersVersionMibsAndSyntaxStillPrint) {
    // Zeroed and given its size before the call, which must return 1. The expected text then takes
    // the title, vendor name, web address and e-mail from what was returned, so those are not
    // hard-coded.
    VendorInfo v;
    std::memset(&v, 0, sizeof v);
    v.size = sizeof v;
    ASSERT_EQ(WsvdGetVendorInfo(&v), 1);
    // Without a server the order is: parameters, the flag states, the version, module loading,
    // then the connection failure. The third value "-mo" has no third object, and the type letter
    // b shows as bad syntax.
    const std::string vendor = "\n\nVendra version information:\n"
                               "\n  Vendra version: 1.0 (Build 90)"
                               "\n  Vendra spec: " + std::string(v.title) +
                               "\n  Vendor name: " + v.vendorName +
                               "\n  Vendor OID: 1.3.6.1.4.1.32473"
                               "\n  Vendor IANA enterprise number: 32473"
                               "\n  Vendor WEB: " + v.webAddress +
                               "\n  Vendor E-Mail: " + v.email + "\n";

    // Value texts beyond the objects are not shown; -m without a known
    // type letter shows the syntax as bad.
    EXPECT_OUTPUT(Vendraset({"-p", "-v", "-wQUORVIX-QVBEEP-MIB", "-wNO-SUCH-MIB", "-sspeakerControl", "-mi2",
                             "-s1.3", "-mb1", "-mo"}),
                  0,
                  kBanner + "\nParameters:\n"
                            "\n1: speakerControl *** (int, int32) 2 "
                            "\n2: 1.3 *** (bad syntax) 1 \n"
                            "\nPrint parameters: TRUE\nPrint Vendra version: TRUE\n" +
                      vendor +
                      "\nLoading modules:\n"
                      "\n1: QUORVIX-QVBEEP-MIB ... OK"
                      "\n2: NO-SUCH-MIB ... FAILED\n" +
                      NoServerEnd());

    // Switches that need the server only meet the start failure.
    EXPECT_OUTPUT(Vendraset({"-i120", "-c", "-e" + kEntry}), 0, kBanner + NoServerEnd());
    // With one module the heading is the singular "Loading module:", against "Loading modules:"
    // for two above. Loading still reports OK with no server running.
    EXPECT_OUTPUT(Vendraset({"-wQUORVIX-QVBEEP-MIB"}), 0,
                  kBanner + "\nLoading module:\n\n1: QUORVIX-QVBEEP-MIB ... OK\n" + NoServerEnd());
}

// The daemon with the agent server serving the beeper module.
class SetUtility : public ::testing::Test {
protected:
    // Registers the agent and a "beep" subtree at kBeep served by the beeper module. The ASSERT
    // stops the test if the daemon fails to start. The fixture is built anew for each test, so
    // each test runs against its own daemon.
    void SetUp() override {
        daemon_.registerAgent();
        daemon_.addSubtree("beep", {kBeep, "the beeper", "QUORVIX-QVBEEP-MIB"});
        ASSERT_TRUE(daemon_.start());
    }
    // The daemon's own tests judge how it stops; here it only has to go.
    void TearDown() override {
        // Waits up to 60 seconds. If the stop returns -1, the child is killed so a hung daemon
        // cannot outlive the test.
        if (daemon_.started() && daemon_.stop(std::chrono::seconds(60)) == -1) daemon_.child().kill();
    }
    // snmpget/snmpwalk, numeric OIDs and values only.
    qvtest::RunResult Tool(const std::string& tool, const std::vector<std::string>& args,
                           const std::string& community = "public") {
        // -Oe makes net-snmp print enumerated integers as plain numbers, which the "INTEGER: 0"
        // checks rely on. Reads use the default community; writes pass "private".
        return qvtest::RunManagerTool(tool, daemon_.endpoint(), args, tmp_.path(),
                                      {.community = community, .timeoutSeconds = 10, .retries = 1, .extra = {"-Oe"}});
    }
    // "<index>" is not a placeholder for Matches, so the tool must print that word literally. Only
    // the handle varies between runs.
    std::string Add(const std::string& instance) {
        return "\n\nAdding table entry " + kEntry + ".<index>." + instance + " ..." +
               "\nTable entry succesfully added and enabled (handle = <H>).\n";
    }

    qvtest::IsolatedSystem sys_;
    qvtest::ScopedEnv mibPath_{"QUORVIX_MIB_PATH", QV_TEST_MIB_PATH};
    qvtest::TempDir tmp_;
    qvtest::AgentDaemon daemon_;
};

// The ending of a successful run that has no -s object. Runs that fail, or that skip the writes,
// end with "\nFinished." alone.
const std::string kFinished = "\nNothing to set.\n\nFinished.";

// Exactly one client is listed: vendraset itself, named VDSetUtility, with its binary path. The
// <T> placeholder takes the line break, so the Process line has no leading \n.
TEST_F(SetUtility, ListsSubtreesAndItselfAsClient) {
    const std::string listing = "\nMIB modules handled by Vendra:\n"
                                "\n  Module 1: QUORVIX-QVBEEP-MIB (handle = <N>)\n"
                                "\nClients connected to Vendra:\n"
                                "\n  Client 1:"
                                "\n    Name: VDSetUtility"
                                "\n    File name: " + qvtest::BinPath("vendraset") +
                                "\n    Handle: 0x<H>"
                                "\n    Id: 0x<H>"
                                "\n    Flags: 0x<H>"
                                "\n    Registration time: <T>"
                                "    Process: 0x<H> (handle), <N> (id)"
                                "\n    Thread: 0x<H> (handle), <N> (id)\n";
    // Modules print before clients both here and in the run below, where the switches come in
    // reverse order.
    EXPECT_OUTPUT(Vendraset({"-o", "-c"}), 0, kBanner + listing + kFinished);
    // Letters ignore case, and the order of the switches does not matter.
    EXPECT_OUTPUT(Vendraset({"/C", "/O"}), 0, kBanner + listing + kFinished);
}

TEST_F(SetUtility, AddsListsAndRemovesRows) {
    // An empty table prints "None." under the heading.
    EXPECT_OUTPUT(Vendraset({"-e" + kEntry}), 0,
                  kBanner + "\nAllocated table entries for " + kEntry + ":\n\n\n  None.\n" + kFinished);

    EXPECT_OUTPUT(Vendraset({"-a" + kEntry, "-i50"}), 0, kBanner + Add("50") + kFinished);
    // -i may come before or after -a.
    EXPECT_OUTPUT(Vendraset({"-i7", "-a" + kEntry}), 0, kBanner + Add("7") + kFinished);

    // The enabled rows are there for an SNMP manager too.
    auto walk = Tool("snmpwalk", {kEntry});
    EXPECT_EQ(walk.exitCode, 0) << walk.err;
    // New rows are visible at once with default values: an empty column 2 and column 3 at 0.
    EXPECT_NE(walk.out.find("." + kEntry + ".2.7 = \"\"\n"), std::string::npos) << walk.out;
    EXPECT_NE(walk.out.find("." + kEntry + ".3.50 = INTEGER: 0\n"), std::string::npos) << walk.out;

    // Row 7 is listed first although row 50 was added first. The 1 and 2 are positions in the
    // list, not instances.
    const std::string row50 = "\n 2: Table entry instance OID - " + kEntry + ".<index>.50"
                              "\n    Table entry instace handle: 0x<H>"
                              "\n    Client handle: 0x<H>"
                              "\n    Instance creation: <T>";
    const std::string row7 = "\n 1: Table entry instance OID - " + kEntry + ".<index>.7"
                             "\n    Table entry instace handle: 0x<H>"
                             "\n    Client handle: 0x<H>"
                             "\n    Instance creation: <T>";
    const std::string heading = "\nAllocated table entries for " + kEntry + ":\n";
    EXPECT_OUTPUT(Vendraset({"-e" + kEntry}), 0, kBanner + heading + row7 + row50 + "\n" + kFinished);

    // Written through SNMP, listed with the columns' values.
    auto set = Tool("snmpset", {"." + kEntry + ".2.7", "s", "Seven", "." + kEntry + ".3.7", "i", "440"}, "private");
    // Both columns of row 7 are written in one SNMP request using the write community.
    EXPECT_EQ(set.exitCode, 0) << set.out << set.err;
    auto columns = [&](const std::string& n, const std::string& descr, const std::string& hz) {
        // Column 1 reads 0 in both rows. Columns 2 and 3 show either the values set above or the
        // defaults, and an empty octet string prints as "(zero-length)".
        return "    Instance leafs:"
               "\n    1: " + kEntry + ".1." + n + " **** (int,int32) 0"
               "\n    2: " + kEntry + ".2." + n + " **** (octets) " + descr +
               "\n    3: " + kEntry + ".3." + n + " **** (int,int32) " + hz + "\n";
    };
    EXPECT_OUTPUT(Vendraset({"-t" + kEntry}), 0,
                  kBanner + heading + row7 + columns("7", "Seven", "440") + row50 +
                      columns("50", "(zero-length)", "0") + "\n" + kFinished);

    // A row that exists already: exit code 1, and no writes afterwards.
    EXPECT_OUTPUT(Vendraset({"-a" + kEntry, "-i50", "-s" + kControl + ".0", "-mi2"}), 1,
                  kBanner + "\n\nAdding table entry " + kEntry + ".<index>.50 ..." +
                      "\nFailed to add a table entry: 319 Duplicate table entry instance\n\nFinished.");

    // Removing row 50 succeeds the first time.
    EXPECT_OUTPUT(Vendraset({"-r" + kEntry, "-i50"}), 0,
                  kBanner + "\n\nRemoving table entry " + kEntry + ".<index>.50 ..." +
                      "\nTable entry succesfully removed.\n" + kFinished);
    // The second removal of the same row exits 1 with "Bad instance oid", and the -e listing in
    // that run is skipped.
    EXPECT_OUTPUT(Vendraset({"-r" + kEntry, "-i50", "-e" + kEntry}), 1,
                  kBanner + "\n\nRemoving table entry " + kEntry + ".<index>.50 ..." +
                      "\nBad instance oid: 50\n\nFinished.");

    // Add and remove in one run: added first, then removed again.
    EXPECT_OUTPUT(Vendraset({"-r" + kEntry, "-a" + kEntry, "-i9.9"}), 0,
                  kBanner + Add("9.9") + "\n\nRemoving table entry " + kEntry + ".<index>.9.9 ..." +
                      "\nTable entry succesfully removed.\n" + kFinished);
    // The two-part instance 9.9 was accepted and is gone again, leaving only row 7.
    EXPECT_OUTPUT(Vendraset({"-e" + kEntry}), 0, kBanner + heading + row7 + "\n" + kFinished);
}

TEST_F(SetUtility, BadRowArgumentsEndWithExitCodeOne) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const std::string adding = "\n\nAdding table entry ";
    const std::string removing = "\n\nRemoving table entry ";
    // Each case ends right after its error, with exit code 1 and no "Nothing to set.". An empty -a
    // still echoes the empty OID. The scalar kControl gets server error 310 on add but "Bad table
    // entry oid" on remove.
    const Case cases[] = {
        {{"-a1.3.x", "-i5"}, adding + "1.3.x.<index>.5 ...\nBad table entry oid: 1.3.x\n"},
        {{"-a", "-i5"}, adding + ".<index>.5 ...\nBad table entry oid: \n"},
        {{"-a" + kEntry, "-i5..6"}, adding + kEntry + ".<index>.5..6 ...\nBad instance oid: 5..6\n"},
        {{"-a" + kControl, "-i5"},
         adding + kControl + ".<index>.5 ...\nFailed to add a table entry: 310 Bad OID specified\n"},
        {{"-r" + kControl, "-i5"}, removing + kControl + ".<index>.5 ...\nBad table entry oid: " + kControl + "\n"},
        {{"-r" + kEntry, "-ix"}, removing + kEntry + ".<index>.x ...\nBad instance oid: x\n"},
    };
    for (const auto& c : cases) {
        EXPECT_OUTPUT(Vendraset(c.args), 1, kBanner + c.out + "\nFinished.");
    }
}

TEST_F(SetUtility, SetsValuesByOidAndByName) {
    // Row 50 must exist so that its columns 2 and 3 can be written below.
    ASSERT_EQ(Vendraset({"-a" + kEntry, "-i50"}).exitCode, 0);

    // Without the module the names are unknown; the dotted object still goes.
    EXPECT_OUTPUT(Vendraset({"-sspeakerControl", "-mi2", "-mi3", "-s" + kControl + ".0"}), 0,
                  kBanner + "\nSetting OIDs:\n"
                            "\n1: speakerControl *** (int, int32) 2 ... "
                            "\n  FAILED (While converting OID to internal form)"
                            "\n2: " + kControl + ".0 *** (int, int32) 3 ... OK\n\nFinished.");
    // The second object received the second -m value (3), although both -m switches came before
    // it: values pair with objects by position.
    auto get = Tool("snmpget", {kControl + ".0"});
    EXPECT_NE(get.out.find("." + kControl + ".0 = INTEGER: 3"), std::string::npos) << get.out << get.err;

    // By name, with the value before its object and an instance suffix.
    EXPECT_OUTPUT(Vendraset({"-mi2", "-wQUORVIX-QVBEEP-MIB", "-sspeakerControl.0", "-sspeakerFreqDescr.50",
                             "-moSome octets", "-sspeakerFreqEntry.3.50", "-mi440"}),
                  0,
                  kBanner + "\nLoading module:\n\n1: QUORVIX-QVBEEP-MIB ... OK\n"
                            "\nSetting OIDs:\n"
                            "\n1: speakerControl.0 *** (int, int32) 2 ... OK"
                            "\n2: speakerFreqDescr.50 *** (octets) Some octets ... OK"
                            "\n3: speakerFreqEntry.3.50 *** (int, int32) 440 ... OK\n\nFinished.");
    // In the run above, -mi2 came first and still paired with the first object, speakerControl.0.
    // "-moSome octets" is a single argument, so it needs no quotes.
    get = Tool("snmpget", {kControl + ".0", kEntry + ".2.50", kEntry + ".3.50"});
    EXPECT_NE(get.out.find("." + kControl + ".0 = INTEGER: 2\n"), std::string::npos) << get.out << get.err;
    EXPECT_NE(get.out.find("." + kEntry + ".2.50 = STRING: \"Some octets\"\n"), std::string::npos) << get.out;
    EXPECT_NE(get.out.find("." + kEntry + ".3.50 = INTEGER: 440\n"), std::string::npos) << get.out;
}

TEST_F(SetUtility, EveryFailedObjectIsReportedAndTheOthersGoOn) {
    const std::string freq = kBeep + ".1.1.0";   // speakerFrequency
    // The exit code stays 0 although ten of the eleven objects fail. Each failure is printed under
    // its object and the remaining objects are still set. Examples include 10.1.2 as an ipaddr,
    // 99999999999 beyond int32, -5 as a counter, the unknown .1.77.0 refused with 310, octets into
    // an integer refused with 315, and the last -s with no -m.
    EXPECT_OUTPUT(Vendraset({"-s" + freq, "-ma10.1.2", "-s" + freq, "-mb5", "-s" + freq, "-mI5", "-s" + freq,
                             "-m", "-s" + freq, "-md1..2", "-s" + kBeep + ".1.77.0", "-mi1", "-s" + freq,
                             "-mo\"text\"", "-s" + freq, "-mi-37", "-s" + freq, "-mi99999999999", "-s" + kControl + ".0",
                             "-mc-5", "-s" + freq}),
                  0,
                  kBanner + "\nSetting OIDs:\n"
                            "\n1: " + freq + " *** (ipaddr) 10.1.2 ... "
                            "\n  FAILED (While converting value to internal form)"
                            "\n2: " + freq + " *** (bad syntax) 5 ... "
                            "\n  FAILED (While converting value to internal form)"
                            "\n3: " + freq + " *** (bad syntax) 5 ... "
                            "\n  FAILED (While converting value to internal form)"
                            "\n4: " + freq + " *** (bad syntax)  ... "
                            "\n  FAILED (While converting value to internal form)"
                            "\n5: " + freq + " *** (oid) 1..2 ... "
                            "\n  FAILED (While converting value to internal form)"
                            "\n6: " + kBeep + ".1.77.0 *** (int, int32) 1 ... "
                            "\nGet data handle failed: 310 Bad OID specified"
                            "\n7: " + freq + " *** (octets) \"text\" ... "
                            "\nSet data failed: 315 Bad syntax"
                            "\n8: " + freq + " *** (int, int32) -37 ... OK"
                            "\n9: " + freq + " *** (int, int32) 99999999999 ... "
                            "\n  FAILED (While converting value to internal form)"
                            "\n10: " + kControl + ".0 *** (cntr32) -5 ... "
                            "\n  FAILED (While converting value to internal form)"
                            "\n11: " + freq + " "
                            "\n  FAILED (No value specified)\n\nFinished.");
}

TEST_F(SetUtility, BadTableForListingSkipsTheWrites) {
    // A failed listing still exits 0, but the run stops at "Finished." without setting anything.
    EXPECT_OUTPUT(Vendraset({"-eabc", "-s" + kControl + ".0", "-mi2"}), 0,
                  kBanner + "\nAllocated table entries for abc:\n\nBad OID.\nFinished.");
    // -t on a scalar is rejected because the OID is not a table entry.
    EXPECT_OUTPUT(Vendraset({"-t" + kControl, "-s" + kControl + ".0", "-mi2"}), 0,
                  kBanner + "\nAllocated table entries for " + kControl +
                      ":\n\nOID does not represent the table entry.\nFinished.");
    auto get = Tool("snmpget", {kControl + ".0"});
    // speakerControl still reads 0, showing that neither run above wrote it.
    EXPECT_NE(get.out.find("." + kControl + ".0 = INTEGER: 0"), std::string::npos) << get.out << get.err;
}

// A Set that is refused leaves every row and value as it was, for SNMP
// managers and for clients alike.
TEST_F(SetUtility, AFailedSetChangesNothing) {
    // Two rows, plus the two columns set below, give the state something non-default to compare.
    ASSERT_EQ(Vendraset({"-a" + kEntry, "-i7"}).exitCode, 0);
    ASSERT_EQ(Vendraset({"-a" + kEntry, "-i50"}).exitCode, 0);
    ASSERT_EQ(Tool("snmpset", {kEntry + ".2.7", "s", "Seven", kEntry + ".3.7", "i", "440"}, "private").exitCode, 0);
    // The state joins a walk of the whole subtree with the -t listing. A refused set must
    // therefore leave both the SNMP view and the client's view unchanged byte for byte.
    auto state = [&] { return Tool("snmpwalk", {kBeep}).out + Vendraset({"-t" + kEntry}).out; };
    const std::string before = state();
    // Guards the comparison: the earlier write must be visible, or an empty state would compare
    // equal to itself.
    ASSERT_NE(before.find("\"Seven\""), std::string::npos) << before;

    // 'a' and 'b' are hex digits, so each string is valid input to snmpset's "x" type, at two
    // characters per byte.
    const std::string hex700(1400, 'a');   // 700 bytes as hex digits
    // 2816 hex characters make 1408 bytes.
    const std::string hex1408(2816, 'b');
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string reason;   // as snmpset names the error status
    } cases[] = {
        {"column 0 of a new row", {kEntry + ".0.8", "i", "5"}, "Reason: noCreation"},
        {"no such column", {kEntry + ".99.8", "i", "5"}, "Reason: noCreation"},
        {"the not-accessible index column", {kEntry + ".1.8", "i", "8"}, "Reason: notWritable"},
        {"a wrong type for a new row", {kEntry + ".3.8", "s", "x"}, "Reason: wrongValue"},
        {"a later binding fails", {kEntry + ".2.8", "s", "Eight", kEntry + ".3.8", "s", "bad"}, "Reason: wrongValue"},
        {"an instance of three sub-identifiers", {kEntry + ".2.1.2.3", "s", "x"}, "Reason: noCreation"},
        {"an instance beyond the index's range", {kEntry + ".2.4294967295", "s", "x"}, "Reason: noCreation"},
        {"octets the command window cannot carry", {kEntry + ".2.7", "x", hex1408}, "Reason: wrongLength"},
        {"an answer over the maximum message size",
         {kEntry + ".2.7", "x", hex700, kEntry + ".2.50", "x", hex700}, "(tooBig)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case is sent with the write community. It must fail, snmpset must name the listed
        // reason, and the state must equal the one taken before.
        auto set = Tool("snmpset", c.args, "private");
        EXPECT_NE(set.exitCode, 0);
        EXPECT_NE((set.out + set.err).find(c.reason), std::string::npos) << set.out << set.err;
        EXPECT_EQ(state(), before);
    }
}

}  // namespace
