// A client of the simulated cluster made of the project's RPC runtime, as the gateway calls
// the cluster: an RPC server of its own, one binding per peer, calls sent on its RPC thread and
// the data after a reply read with GetData. For the tests and the benchmark of the peers.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_test_util.h"
#include "sim/sim_peer.h"

namespace qorv::fs::sim {

// One call in flight: its work areas, its request data and what came back.
struct RuntimeCall {
  RpcWorkArea wa;
  RpcWorkArea dataWA;
  std::string requestData;
  struct iovec requestIov = {};
  std::string replyData;
  struct iovec replyIov = {};
  std::atomic<int> status{-1000};
  std::atomic<bool> done{false};
  std::chrono::steady_clock::time_point started;
  std::chrono::steady_clock::time_point ended;

  static void Replied(void* arg, int err);
  static void DataIn(void* arg, int err);
  bool Wait(std::chrono::milliseconds d = std::chrono::seconds(30)) const {
    return test::WaitFor([this] { return done.load(); }, d);
  }
  int64_t ElapsedMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(ended - started).count();
  }
};

class RuntimeClient {
 public:
  RuntimeClient();
  // A client of a secure cluster: its bindings present the ticket of cluster from the user
  // ticket file (QORV_TICKETFILE_LOCATION, with the wrapping key under QORV_HOME) and seal
  // their frames.
  explicit RuntimeClient(const std::string& secureCluster);
  // The binding to a peer's address and port.
  RpcBinding* Bind(const Peer& peer);
  RpcBinding* Bind(uint32_t ip, uint16_t port);
  // Starts a call; the reply message and the call record must live until it is done.
  void Start(RpcBinding* b, uint32_t program, uint32_t procedure,
             const google::protobuf::MessageLite& request, google::protobuf::MessageLite* reply,
             RuntimeCall* call, const std::string& data = std::string(),
             uint32_t timeoutSeconds = RpcBinding::timeoutSeconds_);
  // A call to its end: the runtime's completion code (0, or an errno-style code).
  int Call(RpcBinding* b, uint32_t program, uint32_t procedure,
           const google::protobuf::MessageLite& request, google::protobuf::MessageLite* reply,
           std::string* replyData = nullptr, const std::string& data = std::string(),
           uint32_t timeoutSeconds = RpcBinding::timeoutSeconds_);

  const test::TestServer& Server() const { return server_; }

 private:
  test::TestServer server_;
  std::string cluster_;  // empty on a plain cluster
};

}  // namespace qorv::fs::sim
