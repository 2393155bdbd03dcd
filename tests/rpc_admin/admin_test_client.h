#pragma once
// The tests of the administrative programs share this: an RPC server of its own instance with
// the program under test, a client that writes its own frames on a loopback connection, and
// a caller at a second address on lo (10.9.9.9, private network namespace) to be refused.
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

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

  // The same call from 10.9.9.9, whose header claims the addresses `claimed` (with a listen
  // port) as a cluster peer's does: true when the connection was closed with one more
  // refusal line in the trace.
  bool RefusedFromStranger(uint32_t proc, const std::string& msg,
                           const std::vector<uint32_t>& claimed = {kLoopback}) {
    const std::string line = "Refusing program " + std::to_string(program_) + " from 10.9.9.9";
    const size_t before = Occurrences(server.Trace(), line);
    int s = ConnectFrom(kStranger, kStranger, server.port);
    if (s < 0) return false;
    RpcHeader h = RequestHeader(program_, proc, 1, 1);
    for (uint32_t ip : claimed) h.add_ipaddr(ip);
    if (!claimed.empty()) h.set_port(server.port);
    const bool closed = SendAll(s, PlainFrame(Serialized(h), msg, "")) && PeerClosed(s);
    close(s);
    return closed &&
           WaitFor([&] { return Occurrences(server.Trace(), line) == before + 1; });
  }

  TestServer server;
  int sock = -1;

 private:
  static size_t Occurrences(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
  }
  std::string Frame(uint32_t proc, const std::string& msg, uint32_t callId) const {
    return PlainFrame(Serialized(RequestHeader(program_, proc, callId, callId)), msg, "");
  }

  uint32_t program_ = 0;
  uint32_t callId_ = 0;
};

}  // namespace qorv::fs::test
