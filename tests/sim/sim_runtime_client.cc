/*
 * Drives calls through the RPC runtime and lets a test thread wait for them. Start hands a call to
 * the server's RPC thread, and the runtime reports back through Replied, which either finishes the
 * call or starts a read of the data behind the reply that DataIn finishes. The RuntimeCall carries
 * all the state between these steps, and done is stored last on both paths, so a waiter that sees
 * it also sees the status, end time and data.
 */
#include "sim/sim_runtime_client.h"

#include "fs/common/security/security.h"

namespace qorv::fs::sim {

void RuntimeCall::Replied(void* arg, int err) {
  auto* c = static_cast<RuntimeCall*>(arg);
  if (err == 0 && c->wa.moreToRead > 0) {
    c->replyData.assign(c->wa.moreToRead, '\0');
    c->replyIov = {c->replyData.data(), c->replyData.size()};
    // The read takes its binding and context from wa, so it works in a work area of its own. The
    // call is not done until DataIn runs.
    c->wa.callBinding->GetData(c->wa.context, 1, &c->replyIov, DataIn, c, &c->dataWA);
    return;
  }
  c->ended = std::chrono::steady_clock::now();
  c->status.store(err);
  c->done.store(true);
}

void RuntimeCall::DataIn(void* arg, int err) {
  auto* c = static_cast<RuntimeCall*>(arg);
  // GetData shortens the vector to what it read.
  c->replyData.resize(c->replyIov.iov_len);
  c->ended = std::chrono::steady_clock::now();
  c->status.store(err);
  c->done.store(true);
}

// cluster_ stays empty here, which makes Bind pass no cluster name and leave the secure flag off.
RuntimeClient::RuntimeClient() {
  test::UseInterfaces({{"lo", test::Ip(127, 0, 0, 1)}});
  server_ = test::MakeServer(0, true, true);
}

RuntimeClient::RuntimeClient(const std::string& secureCluster) : cluster_(secureCluster) {
  test::UseInterfaces({{"lo", test::Ip(127, 0, 0, 1)}});
  server_ = test::MakeServer(0, true, false);
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), server_.iid);
  // The cluster is marked secure before the server is started.
  Security::GetSecurityInstance()->GetClusterOptions().SetClusterOption(cluster_.c_str(),
                                                                        "secure", "true");
  test::Start(server_);
}

RpcBinding* RuntimeClient::Bind(uint32_t ip, uint16_t port) {
  GlobalDispatch::SetMyCpuQid(static_cast<GlobalDispatch::CpuQid>(0), server_.iid);
  return RpcBinding::GetBindingTo(1, &ip, port, server_.port, 0, false,
                                  cluster_.empty() ? nullptr : cluster_.c_str(), ServerKey,
                                  !cluster_.empty(), false, 0, 0, 0);
}

RpcBinding* RuntimeClient::Bind(const Peer& peer) { return Bind(peer.Ip(), peer.Port()); }

void RuntimeClient::Start(RpcBinding* b, uint32_t program, uint32_t procedure,
                          const google::protobuf::MessageLite& request,
                          google::protobuf::MessageLite* reply, RuntimeCall* call,
                          const std::string& data, uint32_t timeoutSeconds) {
  // The copy lives in the call record, so the vector handed to the runtime does not depend on the
  // caller's string.
  call->requestData = data;
  call->requestIov = {call->requestData.data(), call->requestData.size()};
  call->started = std::chrono::steady_clock::now();
  const bool withData = !call->requestData.empty();
  // request is captured by reference and must outlive the lambda's run; the pointers are copied.
  test::OnRpcThread(server_, [=, &request] {
    b->SendRequest(static_cast<uint16_t>(program), static_cast<uint16_t>(procedure), &request, -1,
                   nullptr, withData ? 1 : 0, withData ? &call->requestIov : nullptr,
                   timeoutSeconds, reply, nullptr, RuntimeCall::Replied, call, &call->wa, true);
  });
}

int RuntimeClient::Call(RpcBinding* b, uint32_t program, uint32_t procedure,
                        const google::protobuf::MessageLite& request,
                        google::protobuf::MessageLite* reply, std::string* replyData,
                        const std::string& data, uint32_t timeoutSeconds) {
  auto call = std::make_unique<RuntimeCall>();
  Start(b, program, procedure, request, reply, call.get(), data, timeoutSeconds);
  // Wait uses its default of 30 seconds whatever timeoutSeconds says, so a longer call timeout
  // still ends here with -1. In that case replyData is left untouched.
  if (!call->Wait()) {
    // The runtime still owns the work area: keep it alive rather than free it under a call.
    call.release();
    return -1;
  }
  if (replyData != nullptr) *replyData = call->replyData;
  return call->status.load();
}

}  // namespace qorv::fs::sim
