#include "fs/nfsd/TicketRefresh.h"

#include <atomic>

#include "fs/common/security/security.h"
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/NfsSecurity.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/server_services.h"

namespace qorv::fs {
namespace {

constexpr uint64_t kCheckIntervalMs = 30000;
constexpr uint64_t kFirstCheckDispatchId = 15;

// Set by the end of a refresh that failed (an RPC thread), taken by the next check.
std::atomic<bool> g_retryDue{false};

void Arm(TicketCheckWA* c) {
  const int n = c->checkCounter++;
  const uint64_t id =
      c->workerCount > 0 ? kFirstCheckDispatchId + static_cast<uint64_t>(n % c->workerCount)
                         : kFirstCheckDispatchId;
  g_Dispatch.AddTimed(RetryDelayMillis(kCheckIntervalMs), NfsCheckTicketUpdate, c, 0, id, &c->wa);
}

// Every binding of every RPC server of this instance sends its ticket again.
void PostRefresh() {
  NFSD_LOG(Info, "NfsInitTicketRefresh update ticket on all bindings");
  auto* rec = new UpdateAllBindingWA();
  rec->cb = NfsRefreshTicketCB;
  rec->iid = GlobalDispatch::GetMyInstanceId();
  g_Dispatch.ExecuteAt(GlobalDispatch::CpuQ_Rpc, RpcBinding::RefreshTicketOnAllBinding, rec, 0,
                       GlobalDispatch::GetDispatchId(), &rec->globalWA);
}

}  // namespace

void StartTicketRefreshTimer(int workerCount) {
  static TicketCheckWA check;
  check.workerCount = workerCount;
  Arm(&check);
}

bool TicketRefreshRetryDue() { return g_retryDue.load(std::memory_order_acquire); }

void NfsCheckTicketUpdate(void* arg, int) {
  auto* c = static_cast<TicketCheckWA*>(arg);
  bool refresh = g_retryDue.exchange(false, std::memory_order_acq_rel);
  if (Security::GetSecurityInstance()->IsTicketFileUpdated()) {
    // The lookup inside reloads the changed file; a failed load is tried again next time,
    // as the file still differs from what was last loaded.
    if (const int err = NfsLoadServerTicket(); err != 0) {
      NFSD_LOG(Info, "Failed to load server ticket error %d", err);
    } else {
      refresh = true;
    }
  }
  if (refresh) PostRefresh();
  Arm(c);
}

void NfsRefreshTicketCB(void* arg, int err) {
  if (err != 0) {
    NFSD_LOG(Warn, "Refresh of the ticket on the bindings failed with error %d; retrying at the "
             "next check", err);
    g_retryDue.store(true, std::memory_order_release);
  }
  delete static_cast<UpdateAllBindingWA*>(arg);
}

}  // namespace qorv::fs
