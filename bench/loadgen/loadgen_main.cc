// nfs_loadgen: drives an NFS version 3 server with N connections x D calls in flight for a
// fixed time and prints calls/s, MB/s and p50/p99 latency per operation (see kLoadUsage).
#include <cstdio>
#include <string>

#include "bench/loadgen/loadgen.h"
#include "bench/loadgen/loadgen_options.h"

int main(int argc, char** argv) {
  using namespace qorv::fs::bench;
  LoadOptions options;
  std::string error;
  if (!ParseLoadOptions(argc, argv, &options, &error)) {
    if (error.empty()) {
      fputs(kLoadUsage, stdout);
      return 0;
    }
    fprintf(stderr, "nfs_loadgen: %s\n%s", error.c_str(), kLoadUsage);
    return 1;
  }
  bool failed = false;
  const LoadReport report = RunLoad(options, [&](const PhaseFigures& f) {
    fputs(FormatPhase(options, f).c_str(), stdout);
    fflush(stdout);
    for (const OpFigures& op : f.ops) failed = failed || op.errors > 0;
  });
  if (!report.error.empty()) fprintf(stderr, "nfs_loadgen: %s\n", report.error.c_str());
  if (report.phases.empty()) return 1;
  return failed || !report.error.empty() ? 2 : 0;
}
