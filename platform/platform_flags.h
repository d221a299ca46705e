// Feature flags of the appliance from its configuration files and the
// marker files under /tmp. Each returns 1 for yes and 0 for no and records
// nothing.
#pragma once

// Kept for the process after the first call.
int KESTConfIsUsbnook(void);
int KESTConfSupportRaid(void);
int KESTConfSupportUart2(void);
// Kept for the process; also kept for later processes by "/tmp/.dualhead"
// or "/tmp/.not.dualhead", created when neither exists.
int KESTConfSupportDualHead(void);
// Read every call; creates "/tmp/.ha.not.running" when the configuration
// says high availability is not running.
int KESTHAIsRunning(void);
int KESTHAIsRoleActive(void);
