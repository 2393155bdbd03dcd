// Client-mode security start-up: which cluster is the default, what a secure one needs (the
// user's ticket file, whose key becomes the server key) and what each failure says. Each case
// runs in a child process of its own, so that it starts with a fresh security object.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "fs/common/security/security.h"
#include "baseutils/src/cc/ticket_and_key_store.h"
#include "fs/nfsd/NfsSecurity.h"
#include "tools/sealer.h"
#include "tools/tetherd_harness.h"

namespace qorv::fs {
namespace {

constexpr const char* kSecureCluster = "secure.cluster secure=true 127.0.0.1:7222\n";

class SecurityStartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = std::make_unique<test::TestInstall>("", "", "");
    setenv("QORV_HOME", home_->Home().c_str(), 1);
    wrapKey_ = test::RandomKey();
    userKey_ = test::RandomKey();
    ASSERT_EQ(test::WriteInstallKeyFile(home_->Home(), wrapKey_), 0);
    unsetenv("QORV_TICKETFILE_LOCATION");
  }
  void TearDown() override { unsetenv("QORV_TICKETFILE_LOCATION"); }

  // A user ticket file with a ServerKey ticket for the cluster, sealed as a cluster hands it out.
  void WriteTicketFile(const std::string& cluster) {
    const Ticket t = test::MakeTicket(1000, userKey_, static_cast<uint64_t>(time(nullptr)) + 86400);
    const std::string text = test::TicketFileText(
        wrapKey_, {{cluster, test::MakeTicketAndKey(ServerKey, userKey_, t)}});
    ASSERT_EQ(test::WriteTextFile(home_->Path("userticket"), text), 0);
    setenv("QORV_TICKETFILE_LOCATION", home_->Path("userticket").c_str(), 1);
  }

  // Runs InitNfsSecurity in this (child) process; exit 0 when it succeeded and the server key
  // is the user's key (or, on a cluster without security, no key is installed), 1 when it
  // failed, 2 when it succeeded with the wrong key.
  [[noreturn]] void RunInit(bool expectKey) {
    dup2(2, 1);  // its standard output lines are checked with the error lines
    const int r = InitNfsSecurity();
    if (r != 0) _exit(1);
    Key k;
    const int got = Security::GetSecurityInstance()->GetKey(ServerKey, &k);
    if (expectKey) _exit(got == 0 && k.key() == userKey_ ? 0 : 2);
    _exit(got == 0 ? 2 : 0);
  }

  std::unique_ptr<test::TestInstall> home_;
  std::string wrapKey_;
  std::string userKey_;
};

TEST_F(SecurityStartupTest, NoClusterLine) {
  home_->Write("conf/qorv-clusters.conf", "# no cluster here\n");
  EXPECT_EXIT(RunInit(false), ::testing::ExitedWithCode(1), "Could not get the clustername\n");
}

TEST_F(SecurityStartupTest, ClusterWithoutSecurity) {
  home_->Write("conf/qorv-clusters.conf", test::kPlainClusterConf);
  EXPECT_EXIT(RunInit(false), ::testing::ExitedWithCode(0),
              "Security is not enabled for cluster demo.cluster\n");
}

TEST_F(SecurityStartupTest, SecureClusterInstallsTheUserKeyAsServerKey) {
  home_->Write("conf/qorv-clusters.conf", kSecureCluster);
  WriteTicketFile("secure.cluster");
  EXPECT_EXIT(RunInit(true), ::testing::ExitedWithCode(0), "Security initialized for client mode\n");
}

TEST_F(SecurityStartupTest, SecureClusterFailures) {
  home_->Write("conf/qorv-clusters.conf", kSecureCluster);
  // No ticket file at the named place.
  setenv("QORV_TICKETFILE_LOCATION", home_->Path("missing").c_str(), 1);
  EXPECT_EXIT(RunInit(true), ::testing::ExitedWithCode(1),
              "could not be initialized with user ticket .*/missing, with err 2\n"
              "Unable to initialize nfs client security as refresh of user tickets failed\n"
              "Unable to initialize security for nfs in user mode\n");
  // A location too long to hold.
  setenv("QORV_TICKETFILE_LOCATION", std::string(2000, 'x').c_str(), 1);
  EXPECT_EXIT(RunInit(true), ::testing::ExitedWithCode(1),
              "Refresh User tickets failed as user ticket location is not retrieved"
              "Unable to initialize nfs client security as refresh of user tickets failed\n"
              "Unable to initialize security for nfs in user mode\n");
  // A ticket file for another cluster only.
  WriteTicketFile("other.cluster");
  EXPECT_EXIT(RunInit(true), ::testing::ExitedWithCode(1),
              "server ticket in security layer is not set, err 2\n"
              "Unable to initialize security for nfs in user mode\n");
}

// Cluster names are written by people in several files: one rule (letter case never tells two
// clusters apart) holds for the cluster file, the options and the ticket store alike.
TEST_F(SecurityStartupTest, ClusterNamesMatchWhateverTheirCase) {
  home_->Write("conf/qorv-clusters.conf", "MyCluster secure=true 127.0.0.1:7222\n");
  WriteTicketFile("mycluster");
  EXPECT_EXIT(RunInit(true), ::testing::ExitedWithCode(0), "Security initialized for client mode\n");

  TicketAndKeyStore store;
  TicketAndKey a, b;
  a.mutable_userkey()->set_key(std::string(32, 'a'));
  b.mutable_userkey()->set_key(std::string(32, 'b'));
  ASSERT_EQ(store.SetTicketAndKey(ServerKey, "mycluster", a), 0);
  TicketAndKey out;
  ASSERT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "MyCluster", &out), 0);
  EXPECT_EQ(out.userkey().key(), std::string(32, 'a'));
  ASSERT_EQ(store.SetTicketAndKey(ServerKey, "MYCLUSTER", b), 0);
  ASSERT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "mycluster", &out), 0);
  EXPECT_EQ(out.userkey().key(), std::string(32, 'b')) << "one entry, replaced";
  EXPECT_EQ(store.GetTicketAndKeyForCluster(ServerKey, "othercluster", &out), 2);
}

}  // namespace
}  // namespace qorv::fs
