// What the READ and WRITE tests share on the in-process gateway: the data-buffer pool and a
// worker pool of two set up once, a fresh gateway per test, every call, handle and data buffer
// back in its pool at the end, file-server faults, and raw calls on a handle.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>

#include "fs/common/compress/Compression.h"
#include "fs/nfsd/ServerStart.h"
#include "nfsd_ops/gateway_in_process.h"
#include "tools/onc_client.h"

namespace qorv::fs::test {

// The call of an NFS procedure on a handle, AUTH_UNIX root, with the words that follow it.
inline Bytes CallOn(uint32_t xid, uint32_t proc, const Handle& h,
                    std::initializer_list<uint32_t> rest) {
  Bytes call = CallHeader(xid, 100003, 3, proc, {kAuthUnix, AuthUnixBody(0, "c", 0, 0)});
  const Bytes fh = Opaque(Bytes(h.begin(), h.end()));
  call.insert(call.end(), fh.begin(), fh.end());
  PutWords(&call, rest);
  return call;
}

class DataPathTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kFileServer = 28;

  static void SetUpTestSuite() {
    GatewayInProcess::Get().Q3().OnQueue3([] {
      static bool once = false;
      if (once) return;
      once = true;
      dataHandles.Init(0, false, nullptr, 16);
      compDecomp_ = new Compression();
      compDecomp_->Initialize(2, GlobalDispatch::GetMyInstanceId());
    });
  }
  void SetUp() override {
    g_.Reset();
    root_ = g_.Cluster().RootFid();
  }
  void TearDown() override {
    g_.ExpectIdle();
    uint32_t buffers = 0;
    g_.Q3().OnQueue3([&] { buffers = dataHandles.NumWorking(); });
    EXPECT_EQ(buffers, 0u) << "a data buffer was not given back";
  }

  // A fault of a file-server procedure; returns its id.
  int AddFault(int proc, sim::FaultAction a, int value, int times = 1, int delayMs = 0) {
    sim::Fault f;
    f.program = kFileServer;
    f.procedure = proc;
    f.action = a;
    f.value = value;
    f.times = times;
    f.delayMs = delayMs;
    return g_.Cluster().Faults().Add(f);
  }


  GatewayInProcess& g_ = GatewayInProcess::Get();
  sim::Fid root_;
};

}  // namespace qorv::fs::test
