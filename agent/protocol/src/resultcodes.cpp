/*
 * Holds the fixed table that pairs each result code with its text, and exposes it two ways: as a
 * whole span, and through a lookup by exact code. A compile-time check proves the codes strictly
 * rise. The table is the only state, and both functions only read it.
 */
#include "resultcodetext.h"

#include <iterator>

namespace {

// Texts as the users of the agent have always read them (typos included).
constexpr ResultCodeEntry kTable[] = {
    {RC_SUCCESS, "No error"},
    {RC_TLS_FAILURE, "Thread local storage failure"},
    {RC_NOT_INITIALIZED, "Module is not initialized"},
    {RC_NO_MEMORY, "Memory allocation failure"},
    {RC_ALREADY_CONNECTED, "Agent is already connected"},
    {RC_ALREADY_DISCONNECTED, "Agent is already disconnected"},
    {RC_CONNECT_FAILED, "Failed while trying to connect the agent"},
    {RC_DISCONNECT_FAILED, "Failed while trying to disconnect the agent"},
    {RC_CLIENT_DESCRIPTOR_FAILED, "Server failed to initialize the client descriptor"},
    {RC_PARAMETER_EXCEPTION, "One of the function parameters has caused an exception"},
    {RC_BAD_AGENT_HANDLE, "Bad agent handle specified"},
    {RC_BAD_OID, "Bad OID specified"},
    {RC_BAD_SUBTREE_HANDLE, "Bad subtree handle specified"},
    {RC_BAD_SUBTREE_OBJECT, "Bad subtree object"},
    {RC_BAD_DATA_OBJECT, "Bad data object"},
    {RC_BAD_DATA_HANDLE, "Bad data handle"},
    {RC_BAD_SYNTAX, "Bad syntax"},
    {RC_BAD_TABLE_ENTRY_HANDLE, "Bad table entry handle"},
    {RC_BAD_TABLE_ENTRY_OBJECT, "Bad table entry object"},
    {RC_BAD_INSTANCE_HANDLE, "Bad table entry instance handle"},
    {RC_DUPLICATE_INSTANCE, "Duplicate table entry instance"},
    {RC_BAD_TABLE_ENTRY_INDEX, "Bad table entry index"},
    {RC_ENTRY_CREATION_FAILED, "Table entry creation failed"},
    {RC_DATA_TOO_LARGE, "Data too large"},
    {RC_NO_DATA, "Data pointer is NULL (no data)"},
    {RC_INDEX_OUT_OF_RANGE, "Index out of range"},
    {RC_BAD_CLIENT_HANDLE, "Bad client handle"},
    {RC_BAD_COMMAND, "Bad internal communciation command"},
    {RC_NOT_IMPLEMENTED, "Not yet implemented"},
    {RC_PENDING, "Definition of this function is pending"},
};

// Compares each neighbouring pair, so a duplicate code or an entry out of order makes it false and
// fails the build through the static_assert below.
constexpr bool Rising() {
    for (size_t i = 1; i < std::size(kTable); ++i)
        if (kTable[i - 1].code >= kTable[i].code) return false;
    return true;
}
static_assert(Rising());

}  // namespace

// The span views the static array directly, so it stays valid for the program's whole life.
std::span<const ResultCodeEntry> ResultCodeTable() { return kTable; }

// Scans linearly and returns the first exact match; any code outside the table, including one with
// high bits set, yields nullptr.
const char* ResultCodeText(uint32_t code) {
    for (const ResultCodeEntry& e : kTable)
        if (e.code == code) return e.text;
    return nullptr;
}
