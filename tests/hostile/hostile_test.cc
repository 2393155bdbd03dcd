// tetherd against clients that misbehave on purpose, in a private network namespace: calls
// abandoned by connections that reset, floods of long records whose replies are never read,
// callers from a foreign address (10.9.0.1 on a dummy interface), and more idle connections
// than the server has descriptors.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "hostile/hostile_client.h"
#include "nfsd/tetherd_fixture.h"

namespace qorv::fs {
namespace {

using namespace std::chrono_literals;
using test::kForeignIp;
using test::kLocalIp;

constexpr uint16_t kNfsPort = 2049;
constexpr uint64_t kMiB = 1 << 20;

size_t Count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
  return n;
}

class Hostile : public test::TetherdFixture {
 protected:
  void Start() {
    MakeInstall("loglevel info\n");
    ASSERT_NO_FATAL_FAILURE(StartDetached());
  }
  std::string LogPath() const { return home_->Path("logs/tetherd.log"); }
  std::string LogText() const { return home_->Read("logs/tetherd.log"); }
  uint64_t Rss() const { return test::RssBytes(server_); }
  // Lets the server finish what it was given (a fresh call is answered), then settle.
  void Settle() {
    ASSERT_TRUE(test::NullAnswered(kNfsPort, 0x7000000u + ++settles_, 20s));
    std::this_thread::sleep_for(300ms);
  }
  int settles_ = 0;
};

// Rounds of 200 pipelined NULLs, each connection reset right after sending: the calls are
// abandoned while they wait in the server.
void AbandonRounds(int rounds, uint32_t* xid) {
  for (int r = 0; r < rounds; ++r) {
    const int s = test::Dial(kLocalIp, kLocalIp, kNfsPort);
    ASSERT_GE(s, 0);
    std::string burst;
    for (int i = 0; i < 200; ++i) burst += test::OncRecord(++*xid, 0);
    ASSERT_TRUE(test::SendAll(s, burst));
    test::ResetClose(s);
  }
}

TEST_F(Hostile, AbandonedCallsLeaveNeitherLinesNorMemoryBehind) {
  ASSERT_NO_FATAL_FAILURE(Start());
  uint32_t xid = 0;
  ASSERT_NO_FATAL_FAILURE(AbandonRounds(20, &xid));  // the pools reach their working size
  ASSERT_NO_FATAL_FAILURE(Settle());
  const uint64_t rss = Rss();
  const uint64_t log = test::FileSize(LogPath());
  ASSERT_NO_FATAL_FAILURE(AbandonRounds(300, &xid));
  ASSERT_NO_FATAL_FAILURE(Settle());
  EXPECT_LT(test::FileSize(LogPath()), log + 16 * 1024) << "a line for each abandoned call?";
  EXPECT_LT(Rss(), rss + 4 * kMiB) << "memory kept for abandoned calls";
  EXPECT_EQ(Count(LogText(), "getpeername"), 0u);
  Stop();
}

// 300 connections each send 8 records of 120000 bytes that are not WRITEs and never read a
// reply: the server takes what its bounds allow and holds the rest back in the sockets.
TEST_F(Hostile, LongRecordFloodStaysWithinBoundedMemory) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_NO_FATAL_FAILURE(Settle());
  const uint64_t rss = Rss();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    fds.push_back(test::Dial(kLocalIp, kLocalIp, kNfsPort));
    ASSERT_GE(fds.back(), 0);
  }
  std::string records;
  for (int k = 0; k < 8; ++k) records += test::OncRecord(0x100 + k, 1, 120000);
  uint64_t peak = 0;
  EXPECT_TRUE(test::SendToAll(fds, records, 60s, [&] { peak = std::max(peak, Rss()); }));
  ASSERT_NO_FATAL_FAILURE(Settle());
  peak = std::max(peak, Rss());
  EXPECT_LT(peak, rss + 64 * kMiB) << "grew by " << (peak - rss) / kMiB << " MiB";
  for (int fd : fds) close(fd);
  Stop();
}

// NFS and MOUNT serve this host only: a connection from another address is closed at once,
// before anything of it is read, with at most a line a second.
TEST_F(Hostile, ForeignConnectionsAreClosedAtAccept) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_TRUE(test::AddForeignAddress());
  ASSERT_NO_FATAL_FAILURE(Settle());
  const uint64_t rss = Rss();
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> fds;
  for (int i = 0; i < 300; ++i) {
    fds.push_back(test::Dial(kForeignIp, kForeignIp, kNfsPort));
    ASSERT_GE(fds.back(), 0);
  }
  std::string records;
  for (int k = 0; k < 8; ++k) records += test::OncRecord(0x200 + k, 1, 120000);
  EXPECT_TRUE(test::SendToAll(fds, records, 60s, [] {}));
  EXPECT_EQ(test::ClosedUnanswered(fds, 5s), fds.size()) << "left open, or answered";
  for (int fd : fds) close(fd);
  ASSERT_NO_FATAL_FAILURE(Settle());
  EXPECT_LT(Rss(), rss + 8 * kMiB);
  const std::string log = LogText();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - started).count();
  const size_t lines = Count(log, "Refusing ONC connection from 10.9.0.1:");
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 1) << log;
  EXPECT_EQ(Count(log, "refused: not a local client"), 0u) << "refused only after reading";
  Stop();
}

// With the descriptors lowered to 256, 400 idle connections must not lock a new client out:
// the connections idle the longest make room, and accept failures are logged once a second.
TEST_F(Hostile, IdleConnectionsBeyondTheDescriptorLimitDoNotLockOutANewClient) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const struct rlimit low = {256, 256};
  ASSERT_EQ(prlimit(server_, RLIMIT_NOFILE, &low, nullptr), 0);
  const auto started = std::chrono::steady_clock::now();
  std::vector<int> idle;
  for (int i = 0; i < 400; ++i) {
    idle.push_back(test::Dial(kLocalIp, kLocalIp, kNfsPort));
    ASSERT_GE(idle.back(), 0);
  }
  EXPECT_TRUE(test::NullAnswered(kNfsPort, 0x4242, 10s)) << "a new client is locked out";
  const std::string log = LogText();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - started).count();
  EXPECT_LE(Count(log, "Accept error 24"), static_cast<size_t>(seconds) + 1) << log;
  EXPECT_GE(Count(log, "idle the longest: descriptors are running out"), 1u);
  for (int fd : idle) close(fd);
  ASSERT_NO_FATAL_FAILURE(Settle());
  Stop();
}

}  // namespace
}  // namespace qorv::fs
