// nfs_probe: a small NFS client for the demo, built on libnfs, for what libnfs's own tools
// (nfs-ls, nfs-cp, nfs-cat) do not do.
//
//   nfs_probe PORT HANDLE_HEX        FSINFO and PATHCONF for a handle on 127.0.0.1:PORT, e.g.
//                                    nfs_probe 2049 0000000004030000010200001000000007000000
//   nfs_probe mount URL              mounts the export of nfs://server/export (MOUNT)
//   nfs_probe mv URL NEWNAME         renames the file the URL names, in its directory
//   nfs_probe rm URL                 removes the file the URL names
//
// Exit status 0 when the server answered with success, 1 otherwise, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tools/nfs_probe.h"
#include "tools/onc_client.h"

namespace {

int Usage(const char* me) {
  fprintf(stderr, "usage: %s PORT HANDLE_HEX | mount URL | mv URL NEWNAME | rm URL\n", me);
  return 2;
}

int Report(const char* what, const std::string& error) {
  if (!error.empty()) {
    fprintf(stderr, "nfs_probe: %s: %s\n", what, error.c_str());
    return 1;
  }
  printf("%s: done\n", what);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qorv::fs::test;
  if (argc == 3 && strcmp(argv[1], "mount") == 0) return Report("mount", NfsMount(argv[2]));
  if (argc == 4 && strcmp(argv[1], "mv") == 0) return Report("rename", NfsRename(argv[2], argv[3]));
  if (argc == 3 && strcmp(argv[1], "rm") == 0) return Report("remove", NfsRemove(argv[2]));
  if (argc != 3) return Usage(argv[0]);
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
