#pragma once
// The RPC runtime's counters in the statistics block of its instance.
#include <cstdint>

namespace qorv::fs {

enum class RpcCounter {
  callsRecd,
  bytesRecd,
  callsMade,
  bytesSent,
  localCallsRecd,
  splicedBytes,
  pokes,
  falsePokes,
};

void RpcStatsAdd(int iid, RpcCounter c, uint64_t n);
uint64_t RpcStatsGet(int iid, RpcCounter c);

}  // namespace qorv::fs
