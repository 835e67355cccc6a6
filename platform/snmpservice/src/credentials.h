// The settings keys that hold communities are private keys of the machine
// hive: readable by the service (root) and the hive's owner alone.
#pragma once

namespace snmpsvc {

// Marks ValidCommunities and TrapConfiguration under the service's key
// private where they exist and are not (their data moves out of the
// public hive), and checks that the service can read them. Each problem
// is logged; false when there was one.
bool ProtectCredentials();

}  // namespace snmpsvc
