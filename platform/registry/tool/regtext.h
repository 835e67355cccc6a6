// Key paths as the tool writes them, and the registry's text file form
// ("REGEDIT4"): export of a key tree and import of such a file.
#pragma once

#include <registry/winreg.h>

#include <string>
#include <vector>

namespace qvregtool {

// "HKEY_LOCAL_MACHINE\Software\X" (or HKLM, HKCU, HKCR) into its root, the
// root's full name and the subkey path. False for an unknown root.
bool ParseKeyPath(const std::string& text, HKEY& root, std::string& rootName, std::string& sub);

// Text of a Win32 error number as the tool prints it.
std::string ErrorText(LONG err);

// A key or value name with a CR or LF: the text form has no way to write
// it, so the tool refuses to make one.
bool HasLineBreak(const std::string& name);
// The name with CR and LF shown as \r and \n, for listing only.
std::string EscapeLineBreaks(const std::string& name);

// What the text form does with a key or value name it cannot write.
enum class Unwritable {
    Refuse,   // the whole call fails with `error`
    Escape,   // written with EscapeLineBreaks (a listing, not for import)
    Skip,     // left out, and described in `skipped`
};

// "REGEDIT4" text of the key and everything below it; keys and values
// whose names cannot be written are left out and described in `skipped`.
LONG ExportKey(HKEY root, const std::string& rootName, const std::string& sub, std::string& out,
               std::string& error, std::vector<std::string>& skipped);

// The comment line that follows a private key's "[path]" line; import
// marks such a key private before it sets any of its values.
inline constexpr const char* kPrivateMarkLine = "; qvreg: private";

// The "[path]" line and the value lines of one key; with `showPrivate`, a
// private key's mark line after its "[path]" line.
LONG FormatKeyValues(HKEY key, const std::string& path, std::string& out, std::string& error,
                     Unwritable names = Unwritable::Refuse, std::vector<std::string>* skipped = nullptr,
                     bool showPrivate = false);

// Checks the whole text first, against the registry's limits too, and
// changes nothing when a line is bad; then applies it in one write
// transaction per hive, committed only when every line was applied, so a
// line the registry refuses changes nothing either. `error` names the line
// and the cause ("line 7: ..."). A text for both hives commits the machine
// hive first; should the user hive's commit then fail (its disk filled
// meanwhile), `error` says that the machine hive's part was made.
bool ImportText(const std::string& text, std::string& error);

// " (FILE)" naming the file that holds `key` when `err` is a fault of
// that file (it cannot be opened, read or written, or is corrupt); else
// empty.
std::string HiveNote(HKEY key, LONG err);

// One value's line in the text form ("name"=data or @=data); false when
// the name cannot be written in that form.
bool FormatValueLine(const std::string& name, DWORD type, const std::string& data, std::string& line);

}  // namespace qvregtool
