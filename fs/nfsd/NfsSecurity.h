// Client-mode security of the gateway: it authenticates to the cluster with the ticket of the
// user that runs it, and that ticket's key also serves as the server key that validates peers'
// tickets. Set up once before the monitor/server fork, so both processes inherit it.
#pragma once

#include <string>

namespace qorv::fs {

// The default cluster's name (first valid line of the cluster configuration file); empty until
// InitNfsSecurity found one.
extern std::string clusterName;

// Reads the default cluster; on a secure one loads the user's ticket file and installs its key
// as the server key; on another loads the server ticket entries (their result unused).
// 0, or -1 after writing why to standard error.
int InitNfsSecurity();

// Loads the user's ticket file (QORV_TICKETFILE_LOCATION, else the security layer's default)
// and makes it the watched ticket file: 0, 28 (the path does not fit) or the load's error.
int RefreshUserTickets();

// Installs the user key of clusterName's ServerKey ticket as the server key: 0 or an error.
int NfsLoadServerTicket();

}  // namespace qorv::fs
