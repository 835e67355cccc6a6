// The run of vendraset: the steps always come in one fixed order, whatever
// the order of the switches.
#include "setutility.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

#include <console.h>
#include <mibkit.h>
#include <valuetext.h>
#include <vendracli.h>
#include <win32/windows.h>
#include <winsnmp/winsnmp.h>

#include "options.h"

namespace vendraset {
namespace {

// Shown in the banner when the executable's version string cannot be read.
const char kFallbackVersion[] = "1.0 (fixed)";
// The client name sent when connecting to the agent.
const char kClientName[] = "VDSetUtility";
// The options value that enables a row just added.
constexpr uint32_t kRowEnabled = 8;

// The client library's text for this thread's last result code.
std::string ErrorText() {
    char buffer[512] = {};
    WsvdGetErrorDescription(WsvdGetLastError(), buffer, sizeof buffer);
    // Terminates the buffer in case the library filled it completely.
    buffer[sizeof buffer - 1] = '\0';
    return buffer;
}

const char* TrueFalse(bool b) { return b ? "TRUE" : "FALSE"; }

// ctime's text of a time given in seconds since 1970: 24 characters and a
// line break.
std::string TimeText(uint32_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    char buffer[64] = {};
    // When ctime_r fails, only the line break is printed, so the output keeps its layout.
    if (!ctime_r(&t, buffer)) return "\n";
    return buffer;
}

// An OID that SnmpStrToOid or MbkGetNodeOid handed out, freed on scope exit.
class OwnedOid {
public:
    OwnedOid() = default;
    ~OwnedOid() { Reset(); }
    OwnedOid(const OwnedOid&) = delete;
    OwnedOid& operator=(const OwnedOid&) = delete;
    smiOID* get() { return &oid_; }
    // Frees only an OID that was handed out, then clears it, so a second Reset or the destructor
    // does not free it again.
    void Reset() {
        if (oid_.ptr) SnmpFreeDescriptor(SNMP_SYNTAX_OID, &oid_);
        oid_ = smiOID{0, nullptr};
    }
    // Any OID held before is freed first; success needs both a non-failing call and a non-null
    // result.
    bool FromText(const std::string& text) {
        Reset();
        return SnmpStrToOid(text.c_str(), &oid_) != SNMPAPI_FAILURE && oid_.ptr;
    }

private:
    smiOID oid_{0, nullptr};
};

// A dotted OID, else a MIB name of a loaded module with an optional
// instance suffix ("speakerFreqDescr.50").
bool ObjectToOid(const std::string& object, OwnedOid& out) {
    // Dotted numeric text is tried first.
    if (out.FromText(object)) return true;

    // Text up to the first dot is the node name and the rest is the suffix: "speakerFreqDescr.50"
    // looks up speakerFreqDescr and appends ".50" to its numeric OID.
    const size_t dot = object.find('.');
    const std::string name = object.substr(0, dot);
    // A leading dot leaves an empty name, which is rejected.
    if (name.empty()) return false;
    HMBKNODE node = MbkMapStrToNode(name.c_str());
    if (!node) return false;

    OwnedOid nodeOid;
    if (!MbkGetNodeOid(node, MBK_ATTR_OID, nodeOid.get())) return false;
    // Room for the longest OID WinSNMP writes, so no node's text is cut.
    char text[MAXOBJIDSIZE * 11 + 1] = {};
    if (SnmpOidToStr(nodeOid.get(), sizeof text, text) == SNMPAPI_FAILURE) return false;
    // The node's OID is freed as soon as its text has been written.
    nodeOid.Reset();

    std::string full = text;
    if (dot != std::string::npos) full += "." + object.substr(dot + 1);
    return out.FromText(full);
}

// Caps the length at CW_OID_CAPACITY and gives a null pointer for an empty OID; the view points
// into the info record and is valid only while the record is.
smiOID InfoOidView(InfoOid& oid) {
    const uint32_t n = oid.length <= CW_OID_CAPACITY ? oid.length : CW_OID_CAPACITY;
    return smiOID{n, n ? oid.ids : nullptr};
}

// Does one run for the parsed options: it holds them by reference, along with the agent connection
// and the exit code that failed row steps set to 1.
class Run {
public:
    explicit Run(const SetUtilityOptions& o) : opt_(o) {}

    // The steps that need no agent (parameters, version, module loads) run before startup; the
    // rest run after the connection, in a fixed order.
    int Go() {
        PrintParameters();
        PrintVendorInfo();
        LoadModules();

        // A startup failure returns 0 without calling WsvdCleanup.
        if (!WsvdStartup()) {
            printf("\nFramework initialization error: %s", ErrorText().c_str());
            printf("\nFinished.");
            return 0;
        }
        agent_ = WsvdConnectAgent(kClientName, 0, 0, 0);
        if (!agent_) {
            printf("\nAgent connection failed:  %s", ErrorText().c_str());
            // A failed connection still runs WsvdCleanup, and the exit code stays 0.
            return Cleanup();
        }

        PrintSubtrees();
        PrintClients();
        // RemoveRow runs only if AddRow succeeded, and the writes only if both succeeded and
        // PrintRows returned true, which it also does when no listing was asked for.
        bool rowsOk = AddRow() && RemoveRow();
        if (rowsOk && PrintRows()) SetValues();

        // A disconnect failure returns at once, without WsvdCleanup.
        if (!WsvdDisconnectAgent(agent_)) {
            printf("\nFramework disconnect agent error:  %s", ErrorText().c_str());
            printf("\nFinished.");
            return exitCode_;
        }
        return Cleanup();
    }

private:
    int Cleanup() {
        if (!WsvdCleanup()) printf("\nFramework cleanup error: %s", ErrorText().c_str());
        printf("\nFinished.");
        return exitCode_;
    }

    void PrintParameters() {
        if (!opt_.printParameters) return;
        printf("\nParameters:\n");
        // The k-th -s is paired with the k-th -m by position; an object without a -m shows no
        // syntax and no value.
        if (!opt_.objects.empty()) {
            for (size_t k = 0; k < opt_.objects.size(); ++k) {
                printf("\n%d: %s *** ", int(k + 1), opt_.objects[k].c_str());
                if (k < opt_.valueSyntaxes.size()) printf("(%s)", ShortSyntaxWord(opt_.valueSyntaxes[k]));
                if (k < opt_.valueTexts.size()) printf(" %s ", opt_.valueTexts[k].c_str());
            }
            printf("\n");
        }
        printf("\nPrint parameters: %s", TrueFalse(opt_.printParameters));
        printf("\nPrint Vendra version: %s", TrueFalse(opt_.printVersion));
        printf("\n");
    }

    void PrintVendorInfo() {
        if (!opt_.printVersion) return;
        printf("\n\nVendra version information:\n");
        VendorInfo info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        // Only a result of exactly 1 counts as success.
        if (WsvdGetVendorInfo(&info) == 1) {
            // The library terminates every text; keep that true whatever it did.
            info.title[sizeof info.title - 1] = '\0';
            info.vendorName[sizeof info.vendorName - 1] = '\0';
            info.vendorOid[sizeof info.vendorOid - 1] = '\0';
            info.webAddress[sizeof info.webAddress - 1] = '\0';
            info.email[sizeof info.email - 1] = '\0';
            printf("\n  Vendra version: %d.%d (Build %d)", int(info.majorVersion), int(info.minorVersion),
                   int(info.buildNumber));
            printf("\n  Vendra spec: %s", info.title);
            printf("\n  Vendor name: %s", info.vendorName);
            printf("\n  Vendor OID: %s", info.vendorOid);
            printf("\n  Vendor IANA enterprise number: %d", int(info.enterpriseNumber));
            printf("\n  Vendor WEB: %s", info.webAddress);
            printf("\n  Vendor E-Mail: %s", info.email);
        } else {
            printf("\nFailed.\n");
        }
        printf("\n");
    }

    void LoadModules() {
        if (opt_.modules.empty()) return;
        printf("\nLoading module%s:\n", opt_.modules.size() > 1 ? "s" : "");
        for (size_t k = 0; k < opt_.modules.size(); ++k) {
            printf("\n%d: %s ...", int(k + 1), opt_.modules[k].c_str());
            // A module that an earlier one already brought in is there all the same.
            bool ok = MbkLoadModule(opt_.modules[k].c_str()) || MbkGetLastError() == MBK_ERR_ALREADY_LOADED;
            printf(ok ? " OK" : " FAILED");
        }
        printf("\n");
    }

    void PrintSubtrees() {
        if (!opt_.printModules) return;
        printf("\nMIB modules handled by Vendra:");
        printf("\n");
        char name[CW_MODULE_IDENTITY_SIZE] = {};
        SubtreeHandle subtree = 0;
        // The result of this index-0 call is ignored; the listing uses indices 1, 2, … until a
        // call fails.
        WsvdEnumSubtree(agent_, 0, name, CW_MODULE_IDENTITY_SIZE - 1, &subtree);
        for (uint32_t n = 1;; ++n) {
            memset(name, 0, sizeof name);
            subtree = 0;
            if (!WsvdEnumSubtree(agent_, n, name, CW_MODULE_IDENTITY_SIZE - 1, &subtree)) {
                // When index 1 already fails, no subtree exists.
                if (n == 1) printf("\n\n  None.");
                break;
            }
            name[sizeof name - 1] = '\0';
            printf("\n  Module %d: %s (handle = %d)", int(n), name, int32_t(subtree));
        }
        printf("\n");
    }

    void PrintClients() {
        if (!opt_.printClients) return;
        printf("\nClients connected to Vendra:");
        printf("\n");
        ClientInformation info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        WsvdEnumClient(agent_, 0, &info);
        for (uint32_t n = 1;; ++n) {
            // The record is cleared and its size set before each call, so nothing from the
            // previous client shows through.
            memset(&info, 0, sizeof info);
            info.size = sizeof info;
            if (!WsvdEnumClient(agent_, n, &info)) {
                if (n == 1) printf("\n\n  None.");
                break;
            }
            info.clientName[sizeof info.clientName - 1] = '\0';
            info.exePath[sizeof info.exePath - 1] = '\0';
            printf("\n  Client %d:", int(n));
            printf("\n    Name: %s", info.clientName);
            printf("\n    File name: %s", info.exePath);
            printf("\n    Handle: 0x%08X", info.client);
            printf("\n    Id: 0x%08X", info.clientId);
            printf("\n    Flags: 0x%08X", info.flags);
            // TimeText ends with a line break, so the next printf starts without one.
            printf("\n    Registration time: %s", TimeText(info.registrationTime).c_str());
            printf("    Process: 0x%08X (handle), %u (id)", info.processHandle, info.processId);
            printf("\n    Thread: 0x%08X (handle), %u (id)", info.threadHandle, info.threadId);
            printf("\n");
        }
    }

    // Adds and enables the named row; false when that failed.
    bool AddRow() {
        // Without both -a and -i there is nothing to add, and this counts as success, so the later
        // steps still run.
        if (!opt_.addEntryOid || !opt_.instanceOid) return true;
        const std::string& entryText = *opt_.addEntryOid;
        const std::string& instanceText = *opt_.instanceOid;
        printf("\n\nAdding table entry %s.<index>.%s ...", entryText.c_str(), instanceText.c_str());
        OwnedOid entry, instance;
        if (!entry.FromText(entryText)) {
            printf("\nBad table entry oid: %s\n", entryText.c_str());
            return Failed();
        }
        if (!instance.FromText(instanceText)) {
            printf("\nBad instance oid: %s\n", instanceText.c_str());
            return Failed();
        }
        TableEntryInstanceHandle row = 0;
        // On success the call returns the table's handle and writes the new row's handle into row.
        TableEntryHandle table = WsvdAddTableEntry(agent_, 0, 0, entry.get(), instance.get(), &row);
        entry.Reset();
        instance.Reset();
        if (!table) {
            printf("\nFailed to add a table entry: %s\n", ErrorText().c_str());
            return Failed();
        }
        // A new row is enabled by a separate options call.
        if (!WsvdSetTableEntryOptions(agent_, 0, table, row, kRowEnabled)) {
            printf("\nFailed to add a table entry: %s\n", ErrorText().c_str());
            return Failed();
        }
        printf("\nTable entry succesfully added and enabled (handle = %08X).\n", row);
        return true;
    }

    // Removes the named row; false when the row could not be removed.
    bool RemoveRow() {
        // Needs both -r and -i, the latter shared with -a; without them this step succeeds and
        // does nothing.
        if (!opt_.removeEntryOid || !opt_.instanceOid) return true;
        const std::string& entryText = *opt_.removeEntryOid;
        const std::string& instanceText = *opt_.instanceOid;
        printf("\n\nRemoving table entry %s.<index>.%s ...", entryText.c_str(), instanceText.c_str());
        OwnedOid entry, instance;
        TableEntryHandle table = 0;
        // Text that does not parse and an OID that names no table entry both report a bad table
        // entry OID.
        if (entry.FromText(entryText)) table = WsvdGetTableEntryHandle(agent_, entry.get());
        if (!table) {
            printf("\nBad table entry oid: %s\n", entryText.c_str());
            return Failed();
        }
        TableEntryInstanceHandle row = 0;
        if (instance.FromText(instanceText)) row = WsvdGetTableEntryInstanceHandle(agent_, table, instance.get());
        if (!row) {
            printf("\nBad instance oid: %s\n", instanceText.c_str());
            return Failed();
        }
        entry.Reset();
        instance.Reset();
        if (!WsvdDeleteTableEntry(agent_, 0, table, row)) {
            printf("\nFailed to remove a table entry: %s\n", ErrorText().c_str());
            return Failed();
        }
        printf("\nTable entry succesfully removed.\n");
        return true;
    }

    // Prints the table's rows; false when the table OID was bad (the writes
    // are skipped then).
    bool PrintRows() {
        // Without -e or -t there is nothing to list, and the writes still run.
        if (!opt_.printEntries) return true;
        printf("\nAllocated table entries for %s:", opt_.entriesOid.c_str());
        printf("\n");
        OwnedOid entry;
        if (!entry.FromText(opt_.entriesOid)) {
            printf("\nBad OID.");
            return false;
        }
        TableEntryHandle table = WsvdGetTableEntryHandle(agent_, entry.get());
        if (!table) {
            printf("\nOID does not represent the table entry.");
            return false;
        }
        TableEntryInstanceInfo info;
        memset(&info, 0, sizeof info);
        info.size = sizeof info;
        // The index-0 result is ignored, as in the other listings, and rows are numbered from 1.
        WsvdEnumTableEntryInstance(agent_, 0, table, &info);
        for (uint32_t n = 1;; ++n) {
            memset(&info, 0, sizeof info);
            info.size = sizeof info;
            if (!WsvdEnumTableEntryInstance(agent_, n, table, &info)) {
                if (n == 1) printf("\n\n  None.");
                break;
            }
            PrintRow(n, info);
        }
        printf("\n");
        return true;
    }

    void PrintRow(uint32_t n, TableEntryInstanceInfo& info) {
        smiOID entryOid = InfoOidView(info.entryOid);
        smiOID instanceOid = InfoOidView(info.instanceOid);
        const smiVALUE none{};
        printf("\n %d: Table entry instance OID - ", int(n));
        FormatSnmpValue(&entryOid, &none, FORMAT_OID_NUMERIC);
        printf(".<index>.");
        FormatSnmpValue(&instanceOid, &none, FORMAT_OID_NUMERIC);
        printf("\n    Table entry instace handle: 0x%08X", info.instance);
        printf("\n    Client handle: 0x%08X", info.creator);
        printf("\n    Instance creation: %s", TimeText(info.creationTime).c_str());
        if (!opt_.listColumnValues) return;

        printf("    Instance leafs:");
        // For each column j the OID is entry.j.instance: with entry E and instance 7.8, column 2
        // is E.2.7.8.
        for (uint32_t j = 1; j <= info.columnCount; ++j) {
            printf("\n    %d: ", int(j));
            std::vector<smiUINT32> ids(entryOid.ptr, entryOid.ptr + entryOid.len);
            ids.push_back(j);
            ids.insert(ids.end(), instanceOid.ptr, instanceOid.ptr + instanceOid.len);
            smiOID column{smiUINT32(ids.size()), ids.data()};
            DataHandle data = WsvdGetDataHandle(agent_, 0, &column);
            // The column listing stops at the first column that has no data handle.
            if (!data) break;
            smiOID oid{0, nullptr};
            smiVALUE value;
            memset(&value, 0, sizeof value);
            if (!WsvdGetDataEx(agent_, data, &oid, &value)) {
                printf("\nError: %d", int(WsvdGetLastError()));
                break;
            }
            FormatSnmpValue(&oid, &value, FORMAT_OID_NUMERIC | FORMAT_MARKER | FORMAT_SYNTAX | FORMAT_VALUE);
            // The value and the OID from WsvdGetDataEx are freed after printing.
            WsvdFreeDescriptor(value.syntax, &value);
            WsvdFreeDescriptor(SNMP_SYNTAX_OID, &oid);
        }
        printf("\n");
    }

    void SetValues() {
        if (opt_.objects.empty()) {
            printf("\nNothing to set.");
            printf("\n");
            return;
        }
        printf("\nSetting OID%s:\n", opt_.objects.size() > 1 ? "s" : "");
        for (size_t k = 0; k < opt_.objects.size(); ++k) {
            const std::string& object = opt_.objects[k];
            // An object with no matching -m is reported as failed, and the remaining objects are
            // still tried.
            if (k >= opt_.valueTexts.size()) {
                printf("\n%d: %s ", int(k + 1), object.c_str());
                printf("\n  FAILED (No value specified)");
                continue;
            }
            // The parser pushes syntaxes and texts together, so this index is in range once
            // valueTexts has it.
            const uint32_t syntax = opt_.valueSyntaxes[k];
            printf("\n%d: %s *** (%s) %s ... ", int(k + 1), object.c_str(), ShortSyntaxWord(syntax),
                   opt_.valueTexts[k].c_str());
            OwnedOid oid;
            if (!ObjectToOid(object, oid)) {
                printf("\n  FAILED (While converting OID to internal form)");
                continue;
            }
            smiVALUE value;
            memset(&value, 0, sizeof value);
            value.syntax = syntax;
            // TextToValue reads the target syntax from value.syntax, which is why it is set first.
            if (!TextToValue(&value, opt_.valueTexts[k].c_str())) {
                printf("\n  FAILED (While converting value to internal form)");
            } else if (DataHandle data = WsvdGetDataHandle(agent_, 0, oid.get()); !data) {
                printf("\nGet data handle failed: %s", ErrorText().c_str());
            } else if (!WsvdSetData(agent_, 0, data, &value)) {
                printf("\nSet data failed: %s", ErrorText().c_str());
            } else {
                printf("OK");
            }
            // The value is released after every attempt, whichever branch was taken.
            FreeTextValue(&value);
        }
        printf("\n");
    }

    bool Failed() {
        exitCode_ = 1;
        return false;
    }

    const SetUtilityOptions& opt_;
    AgentHandle agent_ = 0;
    int exitCode_ = 0;
};

void PrintBanner() {
    char path[MAX_PATH + 1] = {};
    char version[100] = {};
    const char* shown = kFallbackVersion;
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    // With a buffer of MAX_PATH + 1 characters, a return above MAX_PATH means the path was cut,
    // and the fallback version is used.
    if (n > 0 && n <= MAX_PATH && GetFileVersionString(path, version, sizeof version)) shown = version;
    printf("\nVENDRASET - SNMP Vendra set utility  Version %s", shown);
    printf("\n");
}

}  // namespace

int RunSetUtility(int argc, const char* const* argv) {
    PrintBanner();
    SetUtilityOptions options;
    // A bad command line prints the usage but does not end the run: Go still executes with
    // whatever switches were parsed before the failure.
    if (!ParseCommandLine(argc, argv, options)) {
        fflush(stdout);
        PrintUsage(kUsageLines);
    }
    int code = Run(options).Go();
    fflush(stdout);
    return code;
}

}  // namespace vendraset
