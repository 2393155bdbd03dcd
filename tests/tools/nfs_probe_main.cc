// nfs_probe: asks a server on this host for FSINFO and PATHCONF with libnfs's raw RPC client
// and prints the answers, for the demo.
//
//   nfs_probe PORT HANDLE_HEX      e.g. nfs_probe 2049 00000000040300000102000010000000070000000
//
// Exit status 0 when both were answered with NFS3_OK, 1 otherwise, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/nfs_probe.h"
#include "tools/onc_client.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT HANDLE_HEX\n", argv[0]);
    return 2;
  }
  using namespace qorv::fs::test;
  const NfsProbe p = ProbeFsinfoPathconf(atoi(argv[1]), HexBytes(argv[2]));
  if (!p.error.empty()) {
    fprintf(stderr, "nfs_probe: %s\n", p.error.c_str());
    return 1;
  }
  printf("FSINFO   rtmax=%u rtpref=%u rtmult=%u wtmax=%u wtpref=%u wtmult=%u dtpref=%u\n",
         p.rtmax, p.rtpref, p.rtmult, p.wtmax, p.wtpref, p.wtmult, p.dtpref);
  printf("         maxfilesize=%llu time_delta=%u.%09us properties=0x%x%s\n",
         static_cast<unsigned long long>(p.maxfilesize), p.timeDeltaSec, p.timeDeltaNsec,
         p.properties, p.fsinfoAttrs ? " (with attributes)" : "");
  printf("PATHCONF linkmax=%u name_max=%u no_trunc=%d chown_restricted=%d case_insensitive=%d "
         "case_preserving=%d\n",
         p.linkmax, p.nameMax, p.noTrunc, p.chownRestricted, p.caseInsensitive,
         p.casePreserving);
  return 0;
}
