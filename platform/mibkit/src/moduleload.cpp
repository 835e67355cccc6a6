#include "moduleload.h"

#include <cstdlib>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "libsmi.h"
#include "modulecopy.h"
#include "searchpath.h"

namespace mibkit {
namespace {

// The suffix of our own module files, which libsmi does not look for.
const std::string kOwnSuffix = ".tolvik";

void OnSmiError(char* path, int line, int severity, char* msg, char* tag) {
    // Called only while a load holds the lock exclusively. The parser hands
    // the message text over to the handler, which frees it. No exception
    // may pass through the parser: a message without memory fails the load
    // once the parser returns.
    g_treeLock.AssertHeld();
    try {
        S().messages.push_back({path ? path : "", line, severity, msg ? msg : "", tag ? tag : ""});
    } catch (const std::bad_alloc&) {
        S().messagesLost = true;
    }
    std::free(msg);
}

bool StartSmi(const std::string& path) REQUIRES(g_treeLock) {
    State& s = S();
    if (!s.smiUp) {
        if (smiInit(nullptr) != 0) return false;
        smiSetFlags(smiGetFlags() | SMI_FLAG_ERRORS | SMI_FLAG_NODESCR);
        smiSetErrorLevel(1);
        smiSetErrorHandler(OnSmiError);
        s.smiUp = true;
    }
    smiSetPath(path.c_str());
    return true;
}

// Forgets everything libsmi parsed: after a failure (it keeps half-parsed
// modules) and after an unload (so that a later load reads the files anew).
void ResetSmi() REQUIRES(g_treeLock) {
    State& s = S();
    if (s.smiUp) {
        smiExit();
        s.smiUp = false;
    }
}

bool IsFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string FindInPath(const std::vector<std::string>& folders, const std::string& file) {
    for (const auto& f : folders) {
        std::string p = f + "/" + file;
        if (IsFile(p)) return p;
    }
    return {};
}

std::string Where(const SmiMessage& m) {
    if (m.path.empty()) return m.text;
    std::string out = m.path;
    if (m.line > 0) out += ":" + std::to_string(m.line);
    return out + ": " + m.text;
}

bool IsNotFoundTag(const std::string& tag) {
    return tag == "module-not-found" || tag == "module-not-readable";
}

// Marks an already known module as loaded by this identity.
BOOL Adopt(Module* mod, const std::string& identity) REQUIRES(g_treeLock) {
    if (mod->explicitLoad) return Fail(MBK_ERR_ALREADY_LOADED, "module '" + mod->name + "' is already loaded");
    S().identities.emplace(identity, mod->name);
    mod->explicitLoad = true;
    return Ok();
}

// What libsmi is asked for: a module name or a file path, and the module
// name when the identity names one.
struct LoadTarget {
    std::string target;
    std::string moduleName;
};

// The file a "SmiFile:" identity names: a path as it stands, a bare name
// along the module path; a bare name with our own suffix that no folder
// holds is taken as the module's name.
std::optional<LoadTarget> FileTarget(const std::string& file, const std::vector<std::string>& folders,
                                     const std::string& path) {
    if (file.empty()) {
        Fail(MBK_ERR_BAD_ARGUMENT, "no file name after 'SmiFile:'");
        return std::nullopt;
    }
    if (file.find('/') != std::string::npos) {
        if (!IsFile(file)) {
            Fail(MBK_ERR_MODULE_NOT_FOUND, "no file '" + file + "'");
            return std::nullopt;
        }
        return LoadTarget{file, {}};
    }
    LoadTarget t{FindInPath(folders, file), {}};
    if (t.target.empty() && file.size() > kOwnSuffix.size() &&
        file.compare(file.size() - kOwnSuffix.size(), kOwnSuffix.size(), kOwnSuffix) == 0)
        t.moduleName = t.target = file.substr(0, file.size() - kOwnSuffix.size());
    if (t.target.empty()) {
        Fail(MBK_ERR_MODULE_NOT_FOUND, "no file '" + file + "' along the module path '" + path + "'");
        return std::nullopt;
    }
    return t;
}

std::optional<LoadTarget> TargetOf(const std::string& identity, const std::vector<std::string>& folders,
                                   const std::string& path) {
    static const std::string kFilePrefix = "SmiFile:";
    std::optional<LoadTarget> t;
    if (identity.compare(0, kFilePrefix.size(), kFilePrefix) == 0)
        t = FileTarget(identity.substr(kFilePrefix.size()), folders, path);
    else
        t = LoadTarget{identity, identity};
    if (t && t->moduleName.find('/') != std::string::npos) {
        Fail(MBK_ERR_BAD_ARGUMENT, "a module name holds no '/': '" + t->moduleName + "'");
        return std::nullopt;
    }
    return t;
}

// The error of a parse that gave no module, from libsmi's messages.
BOOL FailedParse(const LoadTarget& t, const std::string& path) REQUIRES(g_treeLock) {
    std::vector<SmiMessage> msgs = std::move(S().messages);
    ResetSmi();
    for (const auto& m : msgs) {
        if (!IsNotFoundTag(m.tag)) continue;
        if (!t.moduleName.empty())
            return Fail(MBK_ERR_MODULE_NOT_FOUND,
                        "no file for module '" + t.moduleName + "' along the module path '" + path + "'");
        return Fail(MBK_ERR_MODULE_NOT_FOUND, Where(m));
    }
    for (const auto& m : msgs)
        if (m.severity <= 1) return Fail(MBK_ERR_PARSE, Where(m));
    return Fail(MBK_ERR_PARSE, "'" + t.target + "' gave no module");
}

// Parses the target with libsmi; null after Fail.
SmiModule* Parse(const LoadTarget& t, const std::vector<std::string>& folders, const std::string& path) REQUIRES(g_treeLock) {
    State& s = S();
    if (!StartSmi(path)) {
        Fail(MBK_ERR_INIT, "libsmi did not start");
        return nullptr;
    }
    s.messages.clear();
    s.messagesLost = false;
    char* loaded = smiLoadModule(t.target.c_str());
    if (!loaded && !t.moduleName.empty()) {
        // The parser does not know our own file suffix.
        std::string alt = FindInPath(folders, t.moduleName + kOwnSuffix);
        if (!alt.empty()) {
            s.messages.clear();
            loaded = smiLoadModule(alt.c_str());
        }
    }
    if (s.messagesLost) {
        // What the parser said is not known: the next load parses anew.
        ResetSmi();
        Fail(MBK_ERR_NO_MEMORY);
        return nullptr;
    }
    if (!loaded) {
        FailedParse(t, path);
        return nullptr;
    }
    SmiModule* sm = smiGetModule(loaded);
    if (!sm) {
        ResetSmi();
        Fail(MBK_ERR_PARSE, "'" + t.target + "' gave no module");
        return nullptr;
    }
    return sm;
}

// Severe messages about the module's own file fail the load; those about
// its imports do not (some standard modules carry harmless faults).
BOOL CheckOwnMessages(const SmiModule* sm) REQUIRES(g_treeLock) {
    State& s = S();
    const std::string ownPath = sm->path ? sm->path : "";
    for (const auto& m : s.messages) {
        if (m.severity > 1 || m.path != ownPath) continue;
        DWORD code = IsNotFoundTag(m.tag) ? MBK_ERR_MODULE_NOT_FOUND : MBK_ERR_PARSE;
        std::string detail = "module '" + std::string(sm->name) + "', " + Where(m);
        ResetSmi();
        return Fail(code, detail);
    }
    s.messages.clear();
    return TRUE;
}

// Copies the parsed module and the imports the tree lacks: all of them and
// the new trap list, or (std::bad_alloc) none.
BOOL Enter(SmiModule* sm, const std::string& identity) REQUIRES(g_treeLock) {
    State& s = S();
    auto known = s.moduleByName.find(sm->name);
    if (known != s.moduleByName.end()) return Adopt(known->second, identity);

    std::vector<SmiModule*> order;
    std::set<std::string> seen;
    CollectClosure(sm, order, seen);
    std::vector<Module*> added;
    added.reserve(order.size());
    try {
        for (SmiModule* m : order) {
            if (s.moduleByName.count(m->name)) continue;
            AddModule(m, m == sm);
            added.push_back(s.modules.back().get());
        }
        std::vector<std::string> traps = TrapList();
        s.identities.emplace(identity, sm->name);
        s.traps = std::move(traps);
    } catch (...) {
        for (auto it = added.rbegin(); it != added.rend(); ++it) RemoveModule(*it);
        throw;
    }
    return Ok();
}

}  // namespace

BOOL LoadLocked(const std::string& identity) {
    State& s = S();
    if (s.identities.count(identity))
        return Fail(MBK_ERR_ALREADY_LOADED, "'" + identity + "' is already loaded");

    const std::string path = ModulePath();
    const std::vector<std::string> folders = SplitPath(path);
    const std::optional<LoadTarget> t = TargetOf(identity, folders, path);
    if (!t) return FALSE;
    if (!t->moduleName.empty()) {
        auto it = s.moduleByName.find(t->moduleName);
        if (it != s.moduleByName.end()) return Adopt(it->second, identity);
    }
    try {
        SmiModule* sm = Parse(*t, folders, path);
        if (!sm || !CheckOwnMessages(sm)) return FALSE;
        return Enter(sm, identity);
    } catch (const std::bad_alloc&) {
        // The parser's messages about the module may be gone: the next load
        // parses anew.
        ResetSmi();
        throw;
    }
}

namespace {

// The modules that leave the tree when `mod` is no longer loaded itself:
// those no other loaded module imports, importers before their imports.
std::vector<Module*> Leaving(const Module* mod) REQUIRES(g_treeLock) {
    State& s = S();
    std::set<std::string> needed;
    std::vector<const Module*> todo;
    for (const auto& m : s.modules)
        if (m->explicitLoad && m.get() != mod) todo.push_back(m.get());
    while (!todo.empty()) {
        const Module* m = todo.back();
        todo.pop_back();
        if (!needed.insert(m->name).second) continue;
        for (const auto& imp : m->imports) {
            auto it = s.moduleByName.find(imp);
            if (it != s.moduleByName.end()) todo.push_back(it->second);
        }
    }
    std::vector<Module*> drop;
    for (auto it = s.modules.rbegin(); it != s.modules.rend(); ++it)
        if (!needed.count((*it)->name)) drop.push_back(it->get());
    return drop;
}

}  // namespace

BOOL UnloadLocked(const std::string& identity) {
    State& s = S();
    Module* mod = nullptr;
    if (auto it = s.identities.find(identity); it != s.identities.end()) {
        mod = s.moduleByName.at(it->second);
    } else if (auto m = s.moduleByName.find(identity); m != s.moduleByName.end() && m->second->explicitLoad) {
        mod = m->second;
    }
    if (!mod) return Fail(MBK_ERR_NOT_LOADED, "'" + identity + "' is not loaded");
    // What needs memory comes first; the tree then changes without any.
    const std::vector<Module*> drop = Leaving(mod);
    std::vector<std::string> traps = TrapList(std::set<const Module*>(drop.begin(), drop.end()));
    mod->explicitLoad = false;
    for (auto it = s.identities.begin(); it != s.identities.end();) {
        if (it->second == mod->name)
            it = s.identities.erase(it);
        else
            ++it;
    }
    for (Module* m : drop) RemoveModule(m);
    ResetSmi();
    s.traps = std::move(traps);
    return Ok();
}
}  // namespace mibkit
