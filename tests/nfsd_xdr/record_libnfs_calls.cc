// Runs the libnfs exchange once and prints the calls libnfs sent as the fixture file
// libnfs_calls.inc:  record_libnfs_calls > tests/nfsd_xdr/libnfs_calls.inc
#include <cstdio>

#include "nfsd_xdr/fake_nfs_server.h"
#include "nfsd_xdr/libnfs_client.h"

int main() {
  using namespace qorv::fs::test;
  FakeNfsServer server;
  if (server.port() == 0) return 1;
  LibnfsOutcome out = RunLibnfsCalls(server.port());
  // Nothing has gone to standard output yet, so a failed exchange yields messages on stderr and
  // exit code 1 but no fixture text.
  if (!out.problems.empty() || !server.Problems().empty()) {
    for (const auto& p : out.problems) fprintf(stderr, "libnfs: %s\n", p.c_str());
    for (const auto& p : server.Problems()) fprintf(stderr, "server: %s\n", p.c_str());
    return 1;
  }
  const std::vector<Record> records = server.Records();
  printf("// Calls sent by libnfs 4.0 (record marks removed), written by record_libnfs_calls.\n");
  for (size_t i = 0; i < records.size(); ++i) {
    printf("const unsigned char kCall%zu[] = {", i);
    // A new line starts before bytes 0, 12, 24 and so on, giving twelve bytes per row.
    for (size_t j = 0; j < records[i].size(); ++j) {
      printf("%s0x%02x,", j % 12 == 0 ? "\n    " : " ", records[i][j]);
    }
    printf("\n};\n");
  }
  // The struct and table follow the arrays because the table names each array and takes its sizeof
  // as the record's length.
  printf("struct CallFixture {\n  const unsigned char* bytes;\n  size_t size;\n};\n");
  printf("const CallFixture kLibnfsCallFixtures[] = {\n");
  for (size_t i = 0; i < records.size(); ++i) printf("    {kCall%zu, sizeof kCall%zu},\n", i, i);
  printf("};\n");
  return 0;
}
