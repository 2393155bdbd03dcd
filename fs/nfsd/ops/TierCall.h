// What the tiered read's requests share: the cluster's statuses, the verdict of an answer and
// the resends of a request to the volume's tiering gateway. Internal to fs/nfsd/ops/Tier*.cc.
//
// REQUIRES: queue 3.
#pragma once

#include <cstdint>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/QorvNFSErrors.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"
#include "fs/nfsd/ops/TierRequests.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs::tier::call {

constexpr int kEio = 5;
constexpr int kStatusAgain = 11;
constexpr int kStatusNoServer = 19;
constexpr int kStatusNoData = 61;
constexpr int kStatusNotMaster = 119;

// A failed transport and statuses 19 and 119 are tried again elsewhere; any other status is
// the definite answer.
inline bool RetriedElsewhere(int err, int status) {
  return err != 0 || status == kStatusNoServer || status == kStatusNotMaster;
}

// Each request's work area is a BaseHandle of its own.
template <class W>
W* As(void* h) {
  return static_cast<W*>(static_cast<BaseHandle*>(h));
}

// The resend of gateway request w after the Fibonacci back-off of its next try; w holds
// numRetriesOnEagain.
template <class W>
void BackOff(W* w, CallbackFunc* then) {
  ++w->numRetriesOnEagain;
  g_Dispatch.AddTimed(LocationBackoffMillis(w->numRetriesOnEagain), then,
                      static_cast<BaseHandle*>(w), 0, GlobalDispatch::GetDispatchId(), &w->gWA);
}

// Send(w, 0) on a binding looked up again: the cache hands back its binding while fresh.
template <class W, CallbackFunc* Send>
void Rebind(void* h, int) {
  As<W>(h)->gwBinding = nullptr;
  Send(h, 0);
}

// The failed answer (err, or a nonzero status) of gateway request w, traced under the call's
// trace id peer: status 11 is sent again on the same binding and a failed transport on a
// binding looked up again, both after the back-off (resend is w's send step, taking (w, 0));
// a definite status or an internal code ends it through finish.
template <class W, CallbackFunc* Resend>
void AnswerGatewayFailure(W* w, uint64_t peer, int err, int status, void (*finish)(W*, int)) {
  const uint64_t gw = ops::PeerOf(w->gwBinding);
  NFSD_TRACE(Err, peer, "err=%d status=%d fs=%d.%d.%d.%d:%d", err, status, QORV_PEER_ARGS(gw));
  if (err == 0 && status == kStatusAgain) {
    BackOff(w, Resend);
    return;
  }
  if (!RetriedElsewhere(err, status)) {
    finish(w, status);
    return;
  }
  if (IsQorvNFSError(err)) {
    finish(w, err);
    return;
  }
  NFSD_TRACE(Err, peer, "err=%d status=%d fs=%d.%d.%d.%d:%d", err, status, QORV_PEER_ARGS(gw));
  BackOff(w, Rebind<W, Resend>);
}

}  // namespace qorv::fs::tier::call
