// The WinSNMP session of one browser window and the routines every browser
// window shares: start WinSNMP, open and close the session with its entities
// and context, send one GetNext for the current OID, and the display text of
// a received binding. The main, information and discovery windows differ in
// a few steps; those differences are the parameters here.
//
// Everything runs on the user-interface thread of the window that owns the
// record; replies arrive as messages posted to the record's window.
#pragma once

#include <stdint.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <winsnmp/winsnmp.h>
#include <winsnmp/holders.h>

namespace treelume {

// Notification messages of the browser's sessions.
inline constexpr UINT kMainSessionMessage = WM_USER + 1;   // main and discovery windows
inline constexpr UINT kInfoSessionMessage = WM_USER + 2;   // information windows

// The session record of one window. Texts have no length limit. The current
// OID's sub-identifiers are WinSNMP's (SnmpStrToOid, SnmpOidCopy) and are
// released with SnmpFreeDescriptor through SetCurrentOid / ReleaseCurrentOid;
// the owner releases them before the record goes.
struct SnmpEntity {
    HWND window = nullptr;
    UINT message = 0;
    bool open = false;
    std::string managerAddress;
    std::string agentAddress;
    std::string communityText;          // information and discovery windows
    std::string communityOctets;        // what the context is made from
    uint8_t idle = 0;
    std::vector<smiUINT32> stopOid;     // empty: the walk has no bound
    qvsnmp::ScopedOid currentOid;
    int32_t lowestAcceptedRequestId = 0;
    int32_t lastRequestId = 0;
    HSNMP_SESSION session = 0;
    HSNMP_ENTITY agentEntity = 0;
    HSNMP_ENTITY managerEntity = 0;
    HSNMP_CONTEXT context = 0;
};

// Releases the current OID (when it has sub-identifiers) and leaves it empty.
void ReleaseCurrentOid(SnmpEntity& entity);
// Replaces the current OID by a WinSNMP copy of `oid`, releasing the old one.
// False when WinSNMP could not copy it (the current OID is then empty).
bool SetCurrentOid(SnmpEntity& entity, const smiOID& oid);
// Replaces the current OID by the OID of a dotted text.
bool SetCurrentOid(SnmpEntity& entity, const char* dotted);

// The request id after `last`: last + 1, and 0 after 2,147,483,647.
int32_t NextRequestId(int32_t last);
// A random first request id from 0 to 2,147,483,646.
int32_t RandomRequestId();

// ---- start-up ----

struct StartupVariant {
    bool printLines;            // the main window prints what it finds
    bool retransmitOn;          // the other windows switch retransmission on
};
inline constexpr StartupVariant kMainWindowStartup{true, false};
inline constexpr StartupVariant kChildWindowStartup{false, true};

using LinePrinter = std::function<void(const std::string& line)>;
using InformationBox = std::function<void(const std::string& text)>;

// The texts of the start-up report ("Level 2", "UnTranslated V1", ...); a
// number outside the known ones is given in decimal.
std::string LevelText(smiUINT32 level);
std::string TranslateModeText(smiUINT32 mode);
std::string RetransmitModeText(smiUINT32 mode);

// SnmpStartup, then untranslated SNMPv1 mode. A failure shows the
// information box "SnmpStartup error : N" (or "SnmpSetTranslateMode error :
// N") and answers false. `session` is the record's session handle, whose
// last error WinSNMP reports (0 before one is open).
bool StartWinSnmp(HSNMP_SESSION session, const StartupVariant& variant, const LinePrinter& print,
                  const InformationBox& box);

// ---- opening and closing ----

// Retry count and time-out (hundredths) as the option fields give them.
struct EntityPolicy {
    smiUINT32 retry = 0;
    smiUINT32 timeout = 0;
};
// Reads the option fields anew each call; nothing after the caller has
// shown why a field is not a number.
using PolicyReader = std::function<std::optional<EntityPolicy>()>;

// The main window's open: a session when the record has none (nothing
// changes when SnmpOpen fails), registered for every trap; new entities from
// both address texts and a new context from the community octets; the
// policy on the manager, then the agent entity; retransmission on. False
// when no session could be opened or the policy could not be read (the
// steps after the read are not done).
bool OpenSession(SnmpEntity& entity, const PolicyReader& policy);

// The information and discovery windows' open, on a session the caller
// opened: keeps an entity whose text equals its address text exactly and a
// context whose octets equal the community text, makes the others anew
// (`communityForNewContext`, when given, first fills the community text), and
// applies the policy to both entities. False when the policy could not be read.
bool OpenEntities(SnmpEntity& entity, const PolicyReader& policy,
                  const std::function<std::string()>& communityForNewContext = {});

enum class CloseStyle {
    EveryHandle,     // main window: every call runs, also for 0 handles
    OpenHandles,     // others: nothing when not open; calls only for handles
};
// Frees the context, the manager entity, the agent entity and closes the
// session, in this order, each handle 0 afterwards; open := false.
void CloseSession(SnmpEntity& entity, CloseStyle style);

// ---- requests ----

struct SendHooks {
    std::function<void()> pduMade;      // after the PDU is made
    std::function<void()> sent;         // after SnmpSendMsg, before the frees
};
// One GetNext of the current OID with the next request id; the record keeps
// the id the request carries (WinSNMP numbers an id of 0 itself). True when
// WinSNMP took the request (an answer or a time-out will come).
bool SendGetNext(SnmpEntity& entity, const SendHooks& hooks = {});

// ---- the walk rule ----

// What one binding of a walk's GetNext reply is to the walk.
enum class WalkStep : uint8_t {
    Stalled,   // the first binding does not come after the OID asked: an
               // agent that does not move on would be asked the same
               // forever, so the range ends and nothing of the reply is shown
    Show,      // inside the range (a binding equal to the stop OID is)
    Past,      // past the stop OID: the range ends, the binding not shown
    Skip,      // not comparable with the stop OID: not shown
};
// The step of `oid` in a walk now at `current` and bounded by `stop` (empty:
// no bound). `first` asks for the advance test, for the first binding of a
// reply to a walk's request.
WalkStep ClassifyWalkBinding(const smiOID& oid, bool first, const smiOID& current,
                             const std::vector<smiUINT32>& stop);

// ---- values ----

// Releases what WinSNMP gave a received value (octets of OCTET STRING,
// IpAddress, Opaque, NsapAddr and BITS, sub-identifiers of an OID) and
// leaves it NULL.
void FreeSnmpValue(smiVALUE& value);

// What one received message holds; released when it goes.
struct ReceivedMessage {
    qvsnmp::ScopedEntity source;
    qvsnmp::ScopedEntity destination;
    qvsnmp::ScopedContext context;
    qvsnmp::ScopedPdu pdu;
    qvsnmp::ScopedVbl list;
};

// One binding taken from a list; its OID and value released when it goes.
struct Binding {
    smiOID oid{0, nullptr};
    smiVALUE value{};
    Binding() { value.syntax = SNMP_SYNTAX_NULL; }
    ~Binding() {
        if (oid.ptr) SnmpFreeDescriptor(SNMP_SYNTAX_OID, &oid);
        FreeSnmpValue(value);
    }
    Binding(const Binding&) = delete;
    Binding& operator=(const Binding&) = delete;
};

// How a text cut to its room ends.
inline constexpr char kCutMark[] = " ... (cut)";
// `text` when it has at most `room` bytes; else its start followed by
// kCutMark, `room` bytes at most, never ending inside a UTF-8 sequence.
// `room` is longer than the mark. A value of up to 65,000 bytes thus costs
// a window no more than its room.
std::string CutToRoom(std::string text, size_t room);

// The MIB-name form of an OID under the browser's rule (the empty OID is
// asked for as well).
std::string MibName(const smiOID& oid);
// The most bytes of the main window's line of one binding.
inline constexpr size_t kLineRoom = 2048;
// The main window's line of one binding: MIB name, " **** ", syntax word,
// " ", value text; cut to kLineRoom bytes.
std::string BindingLine(const smiOID& oid, const smiVALUE& value);
// The value text alone (the discovery window's form); empty for a syntax
// without one.
std::string ValueText(const smiVALUE& value);

}  // namespace treelume
