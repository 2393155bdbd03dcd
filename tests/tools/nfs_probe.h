// Test tools: FSINFO and PATHCONF asked with libnfs's raw RPC client, the NFS client the tests
// use as a real one (libnfs binds a reserved source port when it may).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorv::fs::test {

struct NfsProbe {
  std::string error;  // empty when both calls were answered with NFS3_OK
  // FSINFO
  uint32_t rtmax = 0, rtpref = 0, rtmult = 0, wtmax = 0, wtpref = 0, wtmult = 0, dtpref = 0;
  uint64_t maxfilesize = 0;
  uint32_t timeDeltaSec = 0, timeDeltaNsec = 0, properties = 0;
  bool fsinfoAttrs = true;
  // PATHCONF
  uint32_t linkmax = 0, nameMax = 0;
  bool noTrunc = false, chownRestricted = true, caseInsensitive = true, casePreserving = false;
  bool pathconfAttrs = true;
};

// Connects to 127.0.0.1:port (NFS version 3) and asks FSINFO and PATHCONF for the handle.
NfsProbe ProbeFsinfoPathconf(int port, const std::vector<uint8_t>& handle, int timeoutMs = 10000);

}  // namespace qorv::fs::test
