// NULL and FSINFO calls per second against tetherd from 1, 4 and 8 concurrent clients (each a
// TCP connection from a reserved port, one call in flight), with rpcbind's NULL under the same
// load as the reference point.
//
// Needs root: the binary moves itself into a private network and mount namespace (loopback up,
// a private /run), starts rpcbind there and tetherd with a scratch install directory, and stops
// both when the benchmarks are done.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "hosttools/run_program.h"
#include "nfsd/onc_golden_cases.h"
#include "tools/onc_client.h"
#include "tools/tetherd_harness.h"

namespace qorv::fs::test {
namespace {

constexpr int kWaitMs = 20000;

void CallLoop(benchmark::State& state, uint16_t port, const Bytes& call, size_t replyLen) {
  OncClient c;
  std::string error;
  if (!c.Open(port, true, true, &error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state) {
    const Bytes reply = c.Call(call);
    if (reply.size() != replyLen) {
      state.SkipWithError("unexpected reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_TetherdNull(benchmark::State& state) {
  CallLoop(state, 2049, CallHeader(kXid, kNfs, 3, 0), HexBytes(GoldenCases()[0].reply).size());
}

void BM_TetherdFsinfo(benchmark::State& state) {
  const GoldenCase fsinfo = GoldenCases()[2];
  CallLoop(state, 2049, fsinfo.call, HexBytes(fsinfo.reply).size());
}

// The port mapper's own NULL (program 100000 version 2): the same round trip through a
// server that does nothing else.
void BM_RpcbindNull(benchmark::State& state) {
  CallLoop(state, 111, CallHeader(kXid, 100000, 2, 0), 28);
}

BENCHMARK(BM_TetherdNull)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_TetherdFsinfo)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_RpcbindNull)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// rpcbind and tetherd in a namespace of the benchmark's own.
class Servers {
 public:
  bool Start(std::string* error) {
    if (unshare(CLONE_NEWNET) != 0) {
      *error = "unshare: needs root";
      return false;
    }
    if (RunProgram({"/usr/sbin/ip", "link", "set", "lo", "up"}).status != 0) {
      *error = "lo did not come up";
      return false;
    }
    if (!PrivateRun(error) || !rpcbind_.Start(error)) return false;
    home_ = std::make_unique<TestInstall>(QORV_REGPORT, "loglevel error\n", kPlainClusterConf);
    setenv("QORV_HOME", home_->Home().c_str(), 1);
    const pid_t first = Spawn({QORV_TETHERD}, home_->Path("console.out"));
    if (WaitExit(first, kWaitMs) != 0 || (server_ = home_->WaitForPid(kWaitMs)) <= 0 ||
        !home_->WaitForLog("logs/tetherd.log", "NFS server started", kWaitMs)) {
      *error = "tetherd did not start: " + home_->Read("console.out");
      return false;
    }
    return true;
  }
  void Stop() {
    if (server_ > 0) {
      kill(server_, SIGTERM);
      home_->WaitForLog("logs/nfsmon.log", "nfsmon shutdown", kWaitMs);
    }
    rpcbind_.Stop();
  }

 private:
  PortMapper rpcbind_;
  std::unique_ptr<TestInstall> home_;
  pid_t server_ = -1;
};

}  // namespace
}  // namespace qorv::fs::test

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  qorv::fs::test::Servers servers;
  std::string error;
  if (!servers.Start(&error)) {
    fprintf(stderr, "bench_nfsd: %s\n", error.c_str());
    servers.Stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  servers.Stop();
  benchmark::Shutdown();
  return 0;
}
