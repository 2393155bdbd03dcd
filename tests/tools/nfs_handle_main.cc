// qorv_nfs_handle: prints the 20-byte NFS file handle that tetherd issues for a cluster object,
// as 40 hexadecimal digits, for tools that drive tetherd from a handle (the load generator).
//
//   qorv_nfs_handle EXPORT_KEY CID.CINUM.UNIQ [FLAGS]
//
// EXPORT_KEY is the export's key text: its mount path, followed by the path of its line when an
// alias replaced it.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/KeyHash.h"

int main(int argc, char** argv) {
  unsigned cid = 0, cinum = 0, uniq = 0;
  if ((argc != 3 && argc != 4) || sscanf(argv[2], "%u.%u.%u", &cid, &cinum, &uniq) != 3) {
    fprintf(stderr, "usage: %s EXPORT_KEY CID.CINUM.UNIQ [FLAGS]\n", argv[0]);
    return 1;
  }
  const auto flags = static_cast<uint8_t>(argc == 4 ? strtoul(argv[3], nullptr, 0) : 0);
  qorv::fs::NFSFileHandle fh;
  qorv::fs::MakeFileHandle(cid, cinum, uniq, qorv::fs::ExportIdOf(argv[1]), &fh, flags);
  const auto* p = reinterpret_cast<const uint8_t*>(&fh);
  for (size_t i = 0; i < sizeof fh; ++i) printf("%02x", p[i]);
  printf("\n");
  return 0;
}
