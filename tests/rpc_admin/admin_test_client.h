#pragma once
// The tests of the administrative programs share this: an RPC server of its own instance with
// the program under test, a client that writes its own frames on a loopback connection, and
// a caller at a second address on lo (10.9.9.9, private network namespace) to be refused.
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs::test {

constexpr uint32_t kStranger = Ip(10, 9, 9, 9);
constexpr uint32_t kLoopback = Ip(127, 0, 0, 1);

class AdminClient {
 public:
  // Starts the server; beforeStart runs on it before its threads do (to export programs).
  void Open(uint32_t program, const std::function<void(RpcServer*)>& beforeStart = {}) {
    program_ = program;
    AddLoopbackAddresses({kStranger});
    UseInterfaces({{"lo", kLoopback}});
    server = MakeServer(0, true, false);
    ASSERT_GT(server.port, 0);
    if (beforeStart) beforeStart(server.rs);
    Start(server);
    sock = ConnectFrom(0, kLoopback, server.port);
    ASSERT_GE(sock, 0);
  }
  ~AdminClient() {
    if (sock >= 0) close(sock);
  }

  // One call on the loopback connection; its reply frame lands in f.
  bool Call(uint32_t proc, const std::string& msg, PeerFrame* f) {
    ++callId_;
    return SendAll(sock, Frame(proc, msg, callId_)) && ReadPlainFrame(sock, f);
  }

  // One call answered with a Resp of the program (not a rejection).
  template <class Resp>
  Resp Ask(uint32_t proc, const std::string& msg) {
    PeerFrame f;
    Resp r;
    EXPECT_TRUE(Call(proc, msg, &f));
    EXPECT_EQ(f.hdr.program_proc(), (program_ << 16) | proc);
    EXPECT_TRUE(r.ParseFromString(f.msg));
    return r;
  }

  // The same call from 10.9.9.9: true when the connection was closed with the refusal's
  // trace line.
  bool RefusedFromStranger(uint32_t proc, const std::string& msg) {
    int s = ConnectFrom(kStranger, kStranger, server.port);
    if (s < 0) return false;
    const bool closed = SendAll(s, Frame(proc, msg, 1)) && PeerClosed(s);
    close(s);
    return closed && server.WaitTrace("Refusing program " + std::to_string(program_) +
                                      " from 10.9.9.9");
  }

  TestServer server;
  int sock = -1;

 private:
  std::string Frame(uint32_t proc, const std::string& msg, uint32_t callId) const {
    return PlainFrame(Serialized(RequestHeader(program_, proc, callId, callId)), msg, "");
  }

  uint32_t program_ = 0;
  uint32_t callId_ = 0;
};

}  // namespace qorv::fs::test
