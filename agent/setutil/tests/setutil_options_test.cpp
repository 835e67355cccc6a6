// The command line of vendraset: which switches are taken, how -s and -m
// pair up, and when the usage is shown instead.
#include "options.h"

#include <winsnmp/types.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using vendraset::ParseCommandLine;
using vendraset::SetUtilityOptions;

// Takes the arguments by value and prepends "vendraset" as argv[0]. The pointers stay valid
// because args lives until ParseCommandLine returns.
bool Parse(std::vector<std::string> args, SetUtilityOptions& o) {
    args.insert(args.begin(), "vendraset");
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    return ParseCommandLine(int(argv.size()), argv.data(), o);
}

TEST(SetUtilOptions, UsageForNoArgumentsAndForUnknownLetters) {
    SetUtilityOptions o;
    // A false result means the usage is to be shown.
    EXPECT_FALSE(Parse({}, o));
    for (const char* bad : {"-x", "-b", "-", "/", "-1", "-z", "-h"}) {
        // Earlier valid switches do not help: one unknown letter anywhere fails the whole parse.
        EXPECT_FALSE(Parse({"-c", "-e1.3", bad}, o)) << bad;
    }
    // Arguments that are no switches are skipped, even an empty one.
    EXPECT_TRUE(Parse({"hello", "", "-c"}, o));
    EXPECT_TRUE(o.printClients);
}

TEST(SetUtilOptions, LettersIgnoreCaseAndTheLaterSingleSwitchWins) {
    SetUtilityOptions o;
    // -a1.2 is replaced by -A1.3 and -i7 by /I8, so for a single-valued switch the last occurrence
    // wins.
    ASSERT_TRUE(Parse({"/O", "-C", "-V", "-P", "-a1.2", "-A1.3", "-i7", "/I8", "-R9.9"}, o));
    EXPECT_TRUE(o.printModules && o.printClients && o.printVersion && o.printParameters);
    EXPECT_EQ(o.addEntryOid.value(), "1.3");
    EXPECT_EQ(o.instanceOid.value(), "8");
    EXPECT_EQ(o.removeEntryOid.value(), "9.9");

    ASSERT_TRUE(Parse({"-e1.3", "-t1.4"}, o));
    EXPECT_TRUE(o.printEntries && o.listColumnValues);
    // -e and -t share entriesOid, so the later switch's OID is kept either way.
    EXPECT_EQ(o.entriesOid, "1.4");
    ASSERT_TRUE(Parse({"-t1.4", "-e1.5"}, o));
    EXPECT_TRUE(o.printEntries && o.listColumnValues);   // -t anywhere lists the columns
    EXPECT_EQ(o.entriesOid, "1.5");

    // A switch without a value is given, with the empty text.
    ASSERT_TRUE(Parse({"-i", "-c"}, o));
    EXPECT_EQ(o.instanceOid.value(), "");
    // o still held "1.3" from the first parse, so ParseCommandLine must reset the fields it is not
    // given.
    EXPECT_FALSE(o.addEntryOid.has_value());
}

TEST(SetUtilOptions, ObjectsAndValuesPairInTheirOwnOrder) {
    SetUtilityOptions o;
    ASSERT_TRUE(Parse({"-mi2", "-wA", "-s1.3.6", "-mo\"x y\"", "-sname.5", "-WB", "-s3"}, o));
    // The two values go to the first two objects by position. The third object has none, and the
    // parse does not require equal counts.
    EXPECT_EQ(o.objects, (std::vector<std::string>{"1.3.6", "name.5", "3"}));
    // The quotes stay part of the value text.
    EXPECT_EQ(o.valueTexts, (std::vector<std::string>{"2", "\"x y\""}));
    EXPECT_EQ(o.valueSyntaxes, (std::vector<uint32_t>{SNMP_SYNTAX_INT, SNMP_SYNTAX_OCTETS}));
    // An upper-case -W is taken as a module too.
    EXPECT_EQ(o.modules, (std::vector<std::string>{"A", "B"}));
}

TEST(SetUtilOptions, TypeLettersAreLowerCaseOnly) {
    struct Case {
        const char* arg;
        uint32_t syntax;
        const char* text;
    };
    // u maps to SNMP_SYNTAX_INT. -M in upper case is a valid switch, but an upper-case type
    // letter, b, or no letter at all gives kNoSyntax, while the value text is still kept.
    const Case cases[] = {
        {"-mo", SNMP_SYNTAX_OCTETS, ""},         {"-mi-5", SNMP_SYNTAX_INT, "-5"},
        {"-mu7", SNMP_SYNTAX_INT, "7"},          {"-md1.3.6", SNMP_SYNTAX_OID, "1.3.6"},
        {"-mg1", SNMP_SYNTAX_GAUGE32, "1"},      {"-mt100", SNMP_SYNTAX_TIMETICKS, "100"},
        {"-mc3", SNMP_SYNTAX_CNTR32, "3"},       {"-ma10.0.0.1", SNMP_SYNTAX_IPADDR, "10.0.0.1"},
        {"-mpx", SNMP_SYNTAX_NSAPADDR, "x"},     {"-mq1.2.3.4", SNMP_SYNTAX_OPAQUE, "1.2.3.4"},
        {"-mn", SNMP_SYNTAX_NULL, ""},           {"-Mi5", SNMP_SYNTAX_INT, "5"},
        {"-mI5", vendraset::kNoSyntax, "5"},     {"-mb0", vendraset::kNoSyntax, "0"},
        {"-m", vendraset::kNoSyntax, ""},
    };
    for (const auto& c : cases) {
        SetUtilityOptions o;
        ASSERT_TRUE(Parse({c.arg}, o)) << c.arg;
        ASSERT_EQ(o.valueSyntaxes.size(), 1u) << c.arg;
        EXPECT_EQ(o.valueSyntaxes[0], c.syntax) << c.arg;
        EXPECT_EQ(o.valueTexts[0], c.text) << c.arg;
    }
    EXPECT_STREQ(vendraset::ShortSyntaxWord(SNMP_SYNTAX_INT), "int, int32");
    EXPECT_STREQ(vendraset::ShortSyntaxWord(vendraset::kNoSyntax), "bad syntax");
    // A syntax without a short word, such as CNTR64, prints as "bad syntax", the same as
    // kNoSyntax.
    EXPECT_STREQ(vendraset::ShortSyntaxWord(SNMP_SYNTAX_CNTR64), "bad syntax");
}

}  // namespace
