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

// What libnfs's own tools (nfs-ls, nfs-cp, nfs-cat) do not: mounting alone, renaming and
// removing, each through libnfs's synchronous client with the export mounted from the URL
// (nfs://server/export/path). Empty when it worked, else libnfs's error text.
std::string NfsMount(const std::string& url);
// Renames the file the URL names to newName in the same directory.
std::string NfsRename(const std::string& url, const std::string& newName);
std::string NfsRemove(const std::string& url);

// The exported paths that libnfs's mount_getexports reads from server (MOUNT's EXPORT, its
// port found through the port mapper), as libnfs hands them back: in reverse order and without
// their hosts. Empty with *error set when libnfs got no list.
std::vector<std::string> NfsExports(const std::string& server, std::string* error);

}  // namespace qorv::fs::test
