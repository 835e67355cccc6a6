// Service::Reload: the settings a running service takes on SIGHUP.
#include "service.h"

#include "log.h"

#include <string>

namespace snmpsvc {

namespace {

// Compares the lists in order and by name and access only, so the same entries in another order
// count as a change.
bool SameCommunities(const Settings& a, const Settings& b) {
    if (a.communities.size() != b.communities.size())
        return false;
    for (size_t i = 0; i < a.communities.size(); ++i) {
        if (a.communities[i].name != b.communities[i].name || a.communities[i].access != b.communities[i].access)
            return false;
    }
    return true;
}

// Managers match only when the unresolved flag matches and the addresses match pairwise in list
// order.
bool SameManagers(const Settings& a, const Settings& b) {
    if (a.anyManagerUnresolved != b.anyManagerUnresolved || a.permittedManagers.size() != b.permittedManagers.size())
        return false;
    for (size_t i = 0; i < a.permittedManagers.size(); ++i) {
        if (a.permittedManagers[i].s_addr != b.permittedManagers[i].s_addr)
            return false;
    }
    return true;
}

// Destinations match on community, host text, version, and the resolved address and port, pairwise
// in list order.
bool SameTrapDestinations(const Settings& a, const Settings& b) {
    if (a.trapDestinations.size() != b.trapDestinations.size())
        return false;
    for (size_t i = 0; i < a.trapDestinations.size(); ++i) {
        const TrapDestination& x = a.trapDestinations[i];
        const TrapDestination& y = b.trapDestinations[i];
        if (x.community != y.community || x.host != y.host || x.v2c != y.v2c ||
            x.address.sin_addr.s_addr != y.address.sin_addr.s_addr || x.address.sin_port != y.address.sin_port)
            return false;
    }
    return true;
}

// What changed, by kind and count: a community's name is never logged.
std::string Changes(const Settings& was, const Settings& now) {
    // Each changed kind is appended after a comma; new trap destinations and a switched-off trap
    // flag give "changed: trap destinations (now 2), authentication traps (now off)".
    std::string text;
    auto add = [&text](bool same, const std::string& what) {
        if (!same)
            text += (text.empty() ? "" : ", ") + what;
    };
    add(SameCommunities(was, now), "communities (now " + std::to_string(now.communities.size()) + ")");
    add(SameManagers(was, now), "permitted managers (now " + std::to_string(now.permittedManagers.size()) + ")");
    add(SameTrapDestinations(was, now),
        "trap destinations (now " + std::to_string(now.trapDestinations.size()) + ")");
    add(was.authenticationTraps == now.authenticationTraps,
        std::string("authentication traps (now ") + (now.authenticationTraps ? "on" : "off") + ")");
    // When no kind differs, the text is "nothing changed".
    return text.empty() ? "nothing changed" : "changed: " + text;
}

}  // namespace

// Starts from a copy of the live settings, so only the five fields below change. Everything else,
// including the bind address and port, keeps its running value until a restart.
void Service::Reload(const Settings& fresh) {
    const auto was = Live();
    // The copy is built apart from live_ so that readers keep seeing a whole snapshot until the
    // swap at the end.
    auto next = std::make_shared<Settings>(*was);
    next->communities = fresh.communities;
    next->permittedManagers = fresh.permittedManagers;
    next->anyManagerUnresolved = fresh.anyManagerUnresolved;
    next->trapDestinations = fresh.trapDestinations;
    next->authenticationTraps = fresh.authenticationTraps;
    // Compares against settings_, the start-up values the socket was bound with, not against the
    // live copy; the new address is only reported, and the actual bound port_ is logged.
    if (fresh.bindAddress != settings_.bindAddress || fresh.port != settings_.port)
        Log(LogLevel::Warning, "the listening address %s:%u waits for a restart; still listening on %s:%u",
            fresh.bindAddress.c_str(), unsigned(fresh.port), settings_.bindAddress.c_str(), unsigned(port_));
    // Changes compares the old snapshot with the one about to be published, so the log describes
    // exactly what the swap changes.
    Log(LogLevel::Info, "settings reloaded: %s", Changes(*was, *next).c_str());
    WarnAboutAccess(*next);
    // Publishing under liveMutex_ comes last; a thread that took Live() earlier keeps the old
    // snapshot alive through its shared_ptr until it drops it.
    qv::MutexLock lock(liveMutex_);
    live_ = std::move(next);
}

bool Service::ReloadFromRegistry(const std::function<void(Settings&)>& adjust) {
    Settings fresh;
    // A failed re-read leaves live_ untouched, so requests keep the previous communities and
    // managers.
    if (!LoadSettingsFromRegistry(fresh)) {
        Log(LogLevel::Error, "the settings cannot be re-read: serving with the previous ones");
        return false;
    }
    // `adjust` changes the fresh settings before they are compared and applied.
    adjust(fresh);
    Reload(fresh);
    return true;
}

}  // namespace snmpsvc
