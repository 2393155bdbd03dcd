#pragma once
// Hooks shared by the facade and the queue objects; not for use outside the dispatcher.
namespace qorv::fs::dispatch_detail {

// Wakes an RPC event thread through the installed poke hook (nothing when none is installed).
void PokeRpc(int instance, int serverIndex);
// Writes one line to the RPC trace stream of the instance (standard error by default).
void TraceLine(int instance, const char* line);

}  // namespace qorv::fs::dispatch_detail
