// The server's watch over the user's ticket file on a secure cluster: every 30 seconds, on
// queue 3, the file is checked; when it changed it is reloaded, its key installed as the
// server key, and every binding sends the new ticket to its peer. A refresh that failed for
// good is logged and tried again at the next check, whether the file changed or not.
#pragma once

#include <cstdint>

#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

// The record of the periodic check; it lives for the whole process.
struct TicketCheckWA {
  int workerCount = 0;   // the clamped worker count: spreads the checks' dispatch ids
  int checkCounter = 1;
  GlobalDispatchWA wa;
};

// Arms the first check 30 seconds from now on the calling thread's queue (queue 3). Once.
void StartTicketRefreshTimer(int workerCount);

// The check itself (timer callback on queue 3); arg is the TicketCheckWA. Re-arms itself.
void NfsCheckTicketUpdate(void* arg, int err);

// Whether a refresh failed for good and waits for the next check. Any thread.
bool TicketRefreshRetryDue();

}  // namespace qorv::fs
