// One call over a fresh plain connection, written and read with the simulated cluster's own
// codec: for tools and tests that ask a served program something (the gateway's trace control,
// a peer) without the RPC runtime in between.
#pragma once

#include <cstdint>
#include <string>

namespace qorv::fs::sim {

// Sends request to program/procedure at ip:port (host order) and waits for the reply.
// Returns 0 with the reply message in *reply; 38 when the call was rejected; 110 when nothing
// came within timeoutMs; 71 for a reply that is not a frame for this call; else the errno of
// the connection.
int CallOnce(uint32_t ip, uint16_t port, uint32_t program, uint32_t procedure,
             const std::string& request, std::string* reply, int timeoutMs = 10000);

}  // namespace qorv::fs::sim
