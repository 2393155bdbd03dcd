// An RPC server of this process in front of the NFS server's queue 3, which a thread of the
// test runs as the server's main thread does: a cluster-RPC port (management program) and an
// ONC port (NFS, MOUNT), the pools and the server object set up on queue 3, and a way to run
// work there and wait for it.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "fs/rpc/rpc_binding.h"
#include "nfsd/nfsd_env.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs::test {

class Queue3Server {
 public:
  // Starts the server once per process; setup runs on queue 3 after the pools are made and
  // before the first call.
  static Queue3Server& Start(std::function<void()> setup = {}) {
    static Queue3Server* s = new Queue3Server(std::move(setup));
    return *s;
  }

  // Runs fn on queue 3 and waits for it.
  void OnQueue3(std::function<void()> fn) const {
    struct Job {
      std::function<void()> fn;
      std::atomic<bool> done{false};
      GlobalDispatchWA wa;
    } job;
    job.fn = std::move(fn);
    GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), server_.iid);
    g_Dispatch.ExecuteAt(
        GlobalDispatch::CpuQ_FS,
        [](void* arg, int) {
          auto* j = static_cast<Job*>(arg);
          j->fn();
          j->done.store(true);
        },
        &job, 0, 0, &job.wa);
    WaitFor([&] { return job.done.load(); }, 30s);
  }

  // What the trace ring held, emptied.
  std::string Ring() const {
    std::string r;
    OnQueue3([&] { r = TakeRingText(); });
    return r;
  }

  RpcServer* Rpc() const { return server_.rs; }
  uint16_t ClusterPort() const { return server_.port; }
  uint16_t OncPort() const { return onc_; }

 private:
  explicit Queue3Server(std::function<void()> setup) {
    RpcBinding::SetCallTimerDriven(true);
    UseInterfaces({{"lo", Ip(127, 0, 0, 1)}});
    server_ = MakeServer(0, true, false);
    onc_ = static_cast<uint16_t>(server_.rs->Listen(0, true, -1));
    std::atomic<bool> ready{false};
    const int iid = server_.iid;
    std::thread([&ready, iid, setup = std::move(setup)] {
      ServerInProcess(16, iid);
      if (setup) setup();
      ready.store(true);
      g_Dispatch.Dispatch(true);
    }).detach();
    WaitFor([&] { return ready.load(); });
    test::Start(server_);
  }

  TestServer server_;
  uint16_t onc_ = 0;
};

}  // namespace qorv::fs::test
