#include "fs/rpc/rpc_stats.h"

#include <atomic>

#include "fs/common/stats/stats.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {
namespace {

// Before the shared segment exists there is one private block, which holds instance 0 only;
// other instances count here instead of past its end.
RpcStats g_otherInstances[GlobalDispatch::kMaxInstances];

StatCounter& Counter(RpcStats& s, RpcCounter c) {
  switch (c) {
    case RpcCounter::callsRecd: return s.callsRecd;
    case RpcCounter::bytesRecd: return s.bytesRecd;
    case RpcCounter::callsMade: return s.callsMade;
    case RpcCounter::bytesSent: return s.bytesSent;
    case RpcCounter::localCallsRecd: return s.localCallsRecd;
    case RpcCounter::splicedBytes: return s.splicedBytes;
    case RpcCounter::pokes: return s.pokes;
    case RpcCounter::falsePokes: return s.falsePokes;
  }
  return s.falsePokes;
}

RpcStats& BlockOf(int iid) {
  Stats* base = serverStats.load(std::memory_order_acquire);
  if (iid != 0 && base == &ss) return g_otherInstances[iid];
  return StatsOf(iid)->rpc;
}

}  // namespace

void RpcStatsAdd(int iid, RpcCounter c, uint64_t n) { StatsAdd(Counter(BlockOf(iid), c), n); }

uint64_t RpcStatsGet(int iid, RpcCounter c) {
  return Counter(BlockOf(iid), c).load(std::memory_order_relaxed);
}

}  // namespace qorv::fs
