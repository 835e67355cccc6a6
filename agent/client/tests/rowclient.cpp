// An agent application for the client library's tests with several
// processes: it publishes rows of the test module's table and rewrites their
// text column for a number of rounds, reading every value back after each.
//
//   vendracli_rowclient NAME FIRST ROWS ROUNDS
//
// Rows FIRST .. FIRST+ROWS-1 get the text "NAME row I round R". After the
// last round it prints "written", waits for its standard input to end,
// reads every value back once more and disconnects. Exit code 0 when every
// call succeeded and every value read back as written; problems go to
// standard error.
#include <vendracli.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<smiUINT32> TestOid(std::initializer_list<smiUINT32> tail) {
    std::vector<smiUINT32> o = {1, 3, 6, 1, 4, 1, 32473, 3};
    o.insert(o.end(), tail);
    return o;
}

struct Row {
    smiUINT32 instance;
    DataHandle text;
};

class Application {
public:
    explicit Application(std::string name) : name_(std::move(name)) {}

    bool Connect() {
        if (WsvdStartup() != 1) return Problem("start");
        agent_ = WsvdConnectAgent(name_.c_str(), nullptr, 0, nullptr);
        if (!agent_) return Problem("connect");
        std::vector<smiUINT32> root = TestOid({});
        const smiOID r{smiUINT32(root.size()), root.data()};
        subtree_ = WsvdOpenSubtree(agent_, &r);
        return subtree_ || Problem("open the subtree");
    }
    bool AddRow(smiUINT32 instance) {
        std::vector<smiUINT32> entry = TestOid({1, 3, 1});
        const smiOID e{smiUINT32(entry.size()), entry.data()};
        const smiOID i{1, &instance};
        TableEntryInstanceHandle row = 0;
        const TableEntryHandle table = WsvdAddTableEntry(agent_, subtree_, WSVD_ROW_ENABLED, &e, &i, &row);
        if (!table) return Problem("add row " + std::to_string(instance));
        const DataHandle text = WsvdGetTableDataHandle(agent_, subtree_, table, 2, row);
        if (!text) return Problem("the text of row " + std::to_string(instance));
        rows_.push_back({instance, text});
        return true;
    }
    std::string Text(const Row& row, int round) const {
        return name_ + " row " + std::to_string(row.instance) + " round " + std::to_string(round);
    }
    bool Write(int round) {
        bool ok = true;
        for (const Row& row : rows_) {
            const std::string text = Text(row, round);
            smiVALUE v{};
            v.syntax = SNMP_SYNTAX_OCTETS;
            v.value.string = smiOCTETS{smiUINT32(text.size()), (smiBYTE*)text.data()};
            if (WsvdSetData(agent_, subtree_, row.text, &v) != 1) ok = Problem("set " + text);
        }
        return ok;
    }
    bool ReadBack(int round) {
        bool ok = true;
        for (const Row& row : rows_) {
            smiVALUE v{};
            if (WsvdGetData(agent_, subtree_, row.text, &v) != 1) {
                ok = Problem("get row " + std::to_string(row.instance));
                continue;
            }
            const std::string got(reinterpret_cast<const char*>(v.value.string.ptr), v.value.string.len);
            WsvdFreeDescriptor(v.syntax, &v);
            if (got != Text(row, round)) ok = Problem("row " + std::to_string(row.instance) + " reads \"" + got + "\"");
        }
        return ok;
    }
    bool Disconnect() {
        const bool ok = WsvdDisconnectAgent(agent_) == 1;
        return (WsvdCleanup() == 1 && ok) || Problem("disconnect");
    }

private:
    bool Problem(const std::string& what) {
        std::fprintf(stderr, "%s: %s failed (%lu)\n", name_.c_str(), what.c_str(),
                     static_cast<unsigned long>(WsvdGetLastError()));
        return false;
    }

    std::string name_;
    AgentHandle agent_ = 0;
    SubtreeHandle subtree_ = 0;
    std::vector<Row> rows_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s NAME FIRST ROWS ROUNDS\n", argv[0]);
        return 2;
    }
    Application app(argv[1]);
    const auto first = smiUINT32(std::strtoul(argv[2], nullptr, 10));
    const auto rows = smiUINT32(std::strtoul(argv[3], nullptr, 10));
    const int rounds = std::atoi(argv[4]);
    if (!app.Connect()) return 1;
    bool ok = true;
    for (smiUINT32 i = 0; i < rows; ++i) ok = app.AddRow(first + i) && ok;
    for (int round = 1; round <= rounds; ++round) {
        ok = app.Write(round) && ok;
        ok = app.ReadBack(round) && ok;
    }
    std::printf("written\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    ok = app.ReadBack(rounds) && ok;
    ok = app.Disconnect() && ok;
    return ok ? 0 : 1;
}
