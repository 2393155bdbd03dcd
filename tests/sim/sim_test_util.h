// What the tests of the simulated cluster share: a started cluster per test, one runtime client
// per test process (each client is an RPC server instance, of which a process has few), and
// typed calls.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/proto/common.pb.h"
#include "sim/sim_cluster.h"
#include "sim/sim_runtime_client.h"

namespace qorv::fs::sim {

inline RuntimeClient& Client() {
  static RuntimeClient* c = new RuntimeClient();
  return *c;
}

template <class Rep>
struct Answer {
  int err = -1;  // the runtime's completion code
  Rep reply;
  std::string data;
};

template <class Rep, class Req>
Answer<Rep> Ask(RpcBinding* b, uint32_t program, uint32_t procedure, const Req& request,
                const std::string& data = std::string(),
                uint32_t timeoutSeconds = RpcBinding::timeoutSeconds_) {
  Answer<Rep> a;
  a.err = Client().Call(b, program, procedure, request, &a.reply, &a.data, data, timeoutSeconds);
  return a;
}

inline CredentialsMsg Creds(uint32_t uid, std::vector<uint32_t> gids = {}) {
  CredentialsMsg c;
  c.set_uid(uid);
  for (uint32_t g : gids) c.add_gids(g);
  c.set_clientip((127u << 24) | 1);
  return c;
}

inline FidMsg Msg(const Fid& f) {
  FidMsg m;
  ToMsg(f, &m);
  return m;
}

class SimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(cluster_.Start(&error)) << error;
  }
  // The file server that masters a container, and a binding to it.
  int MasterOf(uint32_t cid) { return cluster_.ServersOf(cid).at(0); }
  RpcBinding* ToServer(int i) { return Client().Bind(cluster_.FileServer(i)); }
  RpcBinding* ToMaster(uint32_t cid) { return ToServer(MasterOf(cid)); }

  SimCluster cluster_;
};

}  // namespace qorv::fs::sim
