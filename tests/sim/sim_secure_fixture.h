// A secure simulated cluster for tests: its install directory (the ticket-file wrapping key),
// the cluster with its server key, and runtime clients that present a ticket the test chose.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "sim/sim_cluster.h"
#include "sim/sim_runtime_client.h"
#include "tools/sealer.h"

namespace qorv::fs::sim {

// A secure cluster, its install directory (wrapping key) and a user ticket file per client.
class SecureSimTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/qorv-simsecure-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    setenv("QORV_HOME", home_.c_str(), 1);
    wrapKey_ = test::RandomKey();
    ASSERT_EQ(test::WriteInstallKeyFile(home_, wrapKey_), 0);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(home_); }

  void SetUp() override {
    SimOptions o;
    o.serverKey = serverKey_;
    cluster_ = std::make_unique<SimCluster>(o);
    std::string error;
    ASSERT_TRUE(cluster_->Start(&error)) << error;
  }

  // A runtime client whose ticket for the cluster was sealed with sealKey; the client's frames
  // go under frameKey (the ticket's own user key when empty).
  std::unique_ptr<RuntimeClient> ClientWith(const std::string& sealKey,
                                            const std::string& frameKey = "") {
    const std::string userKey = test::RandomKey();
    const Ticket t = test::MakeTicket(1000, userKey, time(nullptr) + 3600);
    TicketAndKey tk = test::MakeTicketAndKey(ServerKey, sealKey, t);
    if (!frameKey.empty()) tk.mutable_userkey()->set_key(frameKey);
    const std::string path = home_ + "/tickets" + std::to_string(++files_);
    EXPECT_EQ(test::WriteTextFile(path, test::TicketFileText(wrapKey_, {{"sim.cluster", tk}})),
              0);
    setenv("QORV_TICKETFILE_LOCATION", path.c_str(), 1);
    return std::make_unique<RuntimeClient>(cluster_->Name());
  }

  static inline std::string home_;
  static inline std::string wrapKey_;
  static inline int files_ = 0;
  const std::string serverKey_ = test::RandomKey();
  std::unique_ptr<SimCluster> cluster_;
};

}  // namespace qorv::fs::sim
