// The libnfs side of the exchange: libnfs's raw RPC client sends NULL, GETATTR, SETATTR,
// LOOKUP, WRITE, CREATE, READDIRPLUS, FSINFO and PATHCONF (NFS v3) and NULL and MNT (MOUNT v3)
// to a server on 127.0.0.1, and checks every answer it decodes against libnfs_exchange.h.
#pragma once

#include <string>
#include <vector>

namespace qorv::fs::test {

struct LibnfsOutcome {
  int answered = 0;                   // calls whose reply libnfs decoded
  std::vector<std::string> problems;  // everything that differed from the exchange
};

// Connects one NFS and one MOUNT context to 127.0.0.1:port, issues every call and services the
// contexts until all are answered or 20 seconds have passed.
LibnfsOutcome RunLibnfsCalls(int port);

// The number of calls RunLibnfsCalls issues.
constexpr int kLibnfsCalls = 11;

}  // namespace qorv::fs::test
