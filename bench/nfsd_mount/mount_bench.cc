// MOUNT calls per second from 1 and 8 clients (each a TCP connection from a reserved source
// port, one call in flight): MNT followed by UMNT of one path (a pair per iteration), and
// EXPORT. The server is the one listening on 127.0.0.1 at QORV_MOUNT_PORT (default 2049) and
// the path QORV_MOUNT_PATH (default "/qorv"); bench/nfs_compare.sh runs this binary inside the
// namespace of each server it starts, tetherd and the reference server, in the same run.
//
// Needs root (reserved source ports).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "tools/onc_client.h"

namespace qorv::fs::test {
namespace {

constexpr uint32_t kMountProgram = 100005;
constexpr uint32_t kMnt = 1, kUmnt = 3, kExport = 5;
constexpr size_t kAcceptStatAt = 4 + 20;  // record mark and the accepted reply's header

uint16_t Port() {
  const char* v = getenv("QORV_MOUNT_PORT");
  return static_cast<uint16_t>(v != nullptr ? atoi(v) : 2049);
}

std::string Path() {
  const char* v = getenv("QORV_MOUNT_PATH");
  return v != nullptr ? v : "/qorv";
}

Bytes Call(uint32_t xid, uint32_t proc, const std::string& path) {
  Bytes c = CallHeader(xid, kMountProgram, 3, proc, {kAuthUnix, AuthUnixBody(1, "bench", 0, 0)});
  if (!path.empty()) {
    const Bytes arg = Opaque(Bytes(path.begin(), path.end()));
    c.insert(c.end(), arg.begin(), arg.end());
  }
  return c;
}

// SUCCESS, and for MNT the status MNT3_OK after it.
bool Answered(const Bytes& reply, bool mnt) {
  const size_t need = kAcceptStatAt + (mnt ? 8 : 4);
  if (reply.size() < need) return false;
  for (size_t i = kAcceptStatAt; i < need; ++i) {
    if (reply[i] != 0) return false;
  }
  return true;
}

bool Open(benchmark::State& state, OncClient* c) {
  std::string error;
  if (c->Open(Port(), true, true, &error)) return true;
  state.SkipWithError(error.c_str());
  return false;
}

void BM_MntUmntPair(benchmark::State& state) {
  OncClient c;
  if (!Open(state, &c)) return;
  const std::string path = Path();
  const Bytes mnt = Call(static_cast<uint32_t>(state.thread_index()) << 24 | 1, kMnt, path);
  const Bytes umnt = Call(static_cast<uint32_t>(state.thread_index()) << 24 | 2, kUmnt, path);
  for (auto _ : state) {
    if (!Answered(c.Call(mnt), true) || !Answered(c.Call(umnt), false)) {
      state.SkipWithError("MNT or UMNT not answered with success");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_Export(benchmark::State& state) {
  OncClient c;
  if (!Open(state, &c)) return;
  const Bytes call = Call(static_cast<uint32_t>(state.thread_index()) << 24 | 3, kExport, "");
  for (auto _ : state) {
    if (!Answered(c.Call(call), false)) {
      state.SkipWithError("EXPORT not answered with success");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_MntUmntPair)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Export)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace qorv::fs::test
