// One trace call that is kept (INFO), one that is dropped (DEBUG at level INFO), and an
// fprintf of the same line to a file, in one run. BM_TraceKeptInfo includes the kept entry's
// share of the later formatting: the ring is printed whenever it fills, into a log file that
// rotates at 1 MiB so the disk use stays small. BM_TraceKeptCallOnly times the call alone.
#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "fs/common/trace/GTrace.h"
#include "fs/common/util/qorv_time.h"

namespace qorv::fs {
namespace {

constexpr FileId kFile = FileId::fs_common_trace_GTrace_cc;
constexpr uint64_t kClient = (uint64_t{127} << 56) | (uint64_t{1} << 32) | 0x5e1f;

struct BenchDir {
  BenchDir() {
    char tmpl[] = "/tmp/trace_bench.XXXXXX";
    path = mkdtemp(tmpl) != nullptr ? tmpl : "/tmp";
  }
  ~BenchDir() {
    std::string cmd = "rm -rf -- '" + path + "'";
    if (path != "/tmp" && system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", path.c_str());
  }
  std::string path;
};

BenchDir& Dir() {
  static BenchDir dir;
  return dir;
}

GTrace& Trace() {
  static GTrace* gt = [] {
    auto* g = new GTrace();
    std::string log = Dir().path + "/trace.log";
    if (g->Initialize(2097152, GTraceMode::DEFAULT, false, log.c_str(), 1, 1, 0, 64) != 0) abort();
    return g;
  }();
  return *gt;
}

// Level Info is kept, Debug is dropped at the default level Info.
template <TraceLevel kLevel>
void BM_Trace(benchmark::State& state) {
  GTrace& gt = Trace();
  uint64_t offset = 0;
  for (auto _ : state) {
    gt.Gtrace(kFile, 812, Module::NFSD, kLevel, kClient, "read %s off %lu len %u", "file-a.dat",
              offset, 65536u);
    offset += 65536;
    benchmark::DoNotOptimize(offset);
  }
}
BENCHMARK_TEMPLATE(BM_Trace, TraceLevel::Info)->Name("BM_TraceKeptInfo");
BENCHMARK_TEMPLATE(BM_Trace, TraceLevel::Debug)->Name("BM_TraceDroppedDebug");

// The kept call alone: batches of entries that fit the ring, which is emptied between batches
// outside the timing. "per_call" is the time of one call.
void BM_TraceKeptCallOnly(benchmark::State& state) {
  GTrace& gt = Trace();
  constexpr int kBatch = 8192;  // 8192 entries of 128 bytes fill half of the 2 MiB ring
  uint64_t offset = 0;
  gt.GetMyGT()->Reset();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      gt.Gtrace(kFile, 812, Module::NFSD, TraceLevel::Info, kClient, "read %s off %lu len %u",
                "file-a.dat", offset, 65536u);
      offset += 65536;
    }
    state.PauseTiming();
    gt.GetMyGT()->Reset();
    state.ResumeTiming();
  }
  state.counters["per_call"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch,
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_TraceKeptCallOnly);

// The same line written at once: time taken and formatted, prefix, id and message.
void BM_FprintfSameLine(benchmark::State& state) {
  std::string path = Dir().path + "/fprintf.log";
  FILE* fp = fopen(path.c_str(), "w");
  if (fp == nullptr) {
    state.SkipWithError("cannot open the file");
    return;
  }
  setvbuf(fp, nullptr, _IOFBF, 4096);
  uint64_t offset = 0;
  unsigned lines = 0;
  for (auto _ : state) {
    struct timeval now;
    gettimeofday(&now, nullptr);
    char time[kTimeStampLen + 1];
    FormatTimeStamp(time, sizeof(time), now);
    fprintf(fp, "%s %s %s %s:%u %d.%d.%d.%d[%#lx] read %s off %lu len %u\n", time, "INFO",
            "tetherd[4242]", "fs/common/trace/GTrace.cc", 812u, 127, 0, 0, 1, 0x5e1ful,
            "file-a.dat", offset, 65536u);
    offset += 65536;
    if (++lines == 65536) {  // keep the file small, as rotation does for the ring
      lines = 0;
      rewind(fp);
    }
  }
  fclose(fp);
}
BENCHMARK(BM_FprintfSameLine);

}  // namespace
}  // namespace qorv::fs
