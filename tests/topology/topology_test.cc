/*
 * Checks how replicas are ordered by their distance from a client: the path distance, a generator
 * compared with the C library's, the sort with its shuffle of nearest ties, and the reordering of
 * server lists, container replies and mirror replies. The shuffle takes its seed from the wall
 * clock's seconds, so the fixture installs a fake clock whose second the tests set, which makes
 * the order of ties repeatable. Small helpers build protobuf messages with known ids and read the
 * ids back, so that results compare as plain id lists.
 */
#include "fs/common/topology/topology.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <set>
#include <string>
#include <vector>

#include "fs/common/topology/rand48.h"
#include "fs/common/util/qorv_time.h"

namespace qorv::fs {
namespace {

// The length comes from the string, so an empty path reaches GetDistance as length 0 and not as a
// null pointer.
int Distance(const std::string& a, const std::string& b) {
  return Topology::GetDistance(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()));
}

TEST(TopologyDistance, Paths) {
  // The distance counts the components of both paths past their common leading ones:
  // /data/rack1/node7 and /data/rack2/node8 share only data, which leaves 2 + 2 = 4. Components
  // compare whole, so rack1 and rack11 differ and give 2. "/" against "/data" gives 2 and not 1,
  // as if the root were one empty component. 1000 is the distance of a path that is not usable,
  // such as one without the leading slash.
  struct Case {
    const char* a;
    const char* b;
    int distance;
  } cases[] = {
      {"/data/rack1/node7", "/data/rack1/node7", 0},
      {"/data/rack1", "/data/rack1/node7", 1},
      {"/data/rack1/node7", "/data/rack1", 1},
      {"/data/rack1/node7", "/data/rack1/node8", 2},
      {"/data/rack1/node7", "/data/rack2/node8", 4},
      {"/data/rack1", "/data/rack11", 2},
      {"/data", "/other/rack1/node1", 4},
      {"/", "/", 0},
      {"/", "/data", 2},
      {"data/rack1", "/data/rack1", 1000},
      {"/data/rack1", "rack1", 1000},
      {"", "/data", 1000},
  };
  for (const Case& c : cases) EXPECT_EQ(Distance(c.a, c.b), c.distance) << c.a << " ~ " << c.b;

  const char* p = "/data/rack1";
  EXPECT_EQ(Topology::GetDistance(nullptr, 5, p, 11), 1000);
  EXPECT_EQ(Topology::GetDistance(p, 11, nullptr, 5), 1000);
  EXPECT_EQ(Topology::GetDistance(p, 0, p, 11), 1000);
  EXPECT_EQ(Topology::GetDistance(p, -3, p, 11), 1000);
  // Lengths bound the paths; no terminating NUL is needed or read.
  const char buf[] = "/data/rack1/node7XXXX";
  // Length 11 cuts buf to /data/rack1, which equals p. Length 17 cuts it to /data/rack1/node7, one
  // component away from node8 on each side, hence 2.
  EXPECT_EQ(Topology::GetDistance(buf, 11, p, 11), 0);
  EXPECT_EQ(Topology::GetDistance(buf, 17, "/data/rack1/node8", 17), 2);
}

TEST(Rand48, SameSequenceAsTheCLibrary) {
  // srand48 uses only the low 32 bits of its argument, so the negative seed and 0x123456789, which
  // needs more than 32 bits, check that Rand48 cuts its seed in the same way.
  for (long seed : {0L, 1L, 1700000000L, -5L, 0x7FFFFFFFL, 0x123456789L}) {
    Rand48 mine(seed);
    srand48(seed);
    for (int i = 0; i < 50; i++) ASSERT_EQ(mine.Next(), lrand48()) << "seed " << seed << " draw " << i;
  }
}

// The shuffle's clock: a fixed second while a test runs.
class ShuffleTest : public ::testing::Test {
 protected:
  // Static because the clock is a plain function without access to the fixture. The value survives
  // from one test to the next (NoShuffleAtInvalidDistance leaves it at 20), so a test that depends
  // on the second sets it itself.
  static inline long seconds_ = 1700000000;
  static void Clock(struct timeval* tv) {
    tv->tv_sec = seconds_;
    tv->tv_usec = 123456;
  }
  void SetUp() override { SetWallClock(&Clock); }
  void TearDown() override { SetWallClock(nullptr); }
};

// A stable sort would give 3, 1, 0, 2. Swapping a place with each smaller later key turns 3 1 3 0
// into 1 3 3 0, then 0 3 3 1, then 0 1 3 3, which carries index 0 behind index 2. The smallest key
// occurs once, so the shuffle has nothing to change.
TEST_F(ShuffleTest, ExchangeSortDoesNotKeepTheOrderOfEqualKeys) {
  int d[] = {3, 1, 3, 0};
  int idx[] = {0, 1, 2, 3};
  Topology::SortAndShuffle(4, d, idx);
  EXPECT_EQ(std::vector<int>(d, d + 4), (std::vector<int>{0, 1, 3, 3}));
  EXPECT_EQ(std::vector<int>(idx, idx + 4), (std::vector<int>{3, 1, 2, 0}));
}

TEST_F(ShuffleTest, NoShuffleAtInvalidDistance) {
  // Three entries tie for the smallest distance, but that distance is 1000, so they keep the order
  // of the sort. Twenty seeds are tried because a single shuffle could leave the order unchanged
  // by chance.
  for (seconds_ = 0; seconds_ < 20; seconds_++) {
    int d[] = {1000, 1001, 1000, 1000};
    int idx[] = {0, 1, 2, 3};
    Topology::SortAndShuffle(4, d, idx);
    EXPECT_EQ(std::vector<int>(idx, idx + 4), (std::vector<int>{0, 2, 3, 1}));
  }
  int one[] = {5}, oneIdx[] = {9};
  Topology::SortAndShuffle(1, one, oneIdx);
  EXPECT_EQ(oneIdx[0], 9);
}

TEST_F(ShuffleTest, TiesAtTheSmallestDistanceFollowTheSecondsSeed) {
  // Replays the shuffle with the C library's generator as the reference.
  for (seconds_ = 1700000000; seconds_ < 1700000040; seconds_++) {
    // Five entries tie at 0. The sort puts them first as 1 to 5, followed by 6 at distance 2 and 0
    // at distance 4; the shuffle starts from there.
    int d[] = {4, 0, 0, 0, 0, 0, 2};
    int idx[] = {0, 1, 2, 3, 4, 5, 6};
    Topology::SortAndShuffle(7, d, idx);
    std::vector<int> want = {1, 2, 3, 4, 5};
    srand48(seconds_);
    // Each step draws from all five places, not only from those up to k, and k runs down to 0.
    // Another range or direction would give other orders from the same seed.
    for (int k = 4; k >= 0; k--) std::swap(want[k], want[lrand48() % 5]);
    want.push_back(6);
    want.push_back(0);
    EXPECT_EQ(std::vector<int>(idx, idx + 7), want) << seconds_;
  }
}

TEST_F(ShuffleTest, TwoNearestComeFirstInEitherOrder) {
  std::set<std::vector<int>> seen;
  // One second gives one order; 64 seconds in a row are enough to meet both, and comparing the
  // whole set rules out any third order.
  for (seconds_ = 1000; seconds_ < 1064; seconds_++) {
    int d[] = {2, 0, 0};
    int idx[] = {0, 1, 2};
    Topology::SortAndShuffle(3, d, idx);
    EXPECT_EQ(idx[2], 0);
    seen.insert(std::vector<int>(idx, idx + 3));
  }
  EXPECT_EQ(seen, (std::set<std::vector<int>>{{1, 2, 0}, {2, 1, 0}}));
}

Server MakeServer(uint64_t id, const char* topology) {
  Server s;
  s.set_serverid(id);
  if (topology != nullptr) s.set_topology(topology);
  return s;
}

std::vector<uint64_t> Ids(const google::protobuf::RepeatedPtrField<Server>& servers) {
  std::vector<uint64_t> ids;
  for (const Server& s : servers) ids.push_back(s.serverid());
  return ids;
}

const std::string kClient = "/data/rack1/client";

TEST_F(ShuffleTest, ServersWithoutTopologyGoLast) {
  std::vector<Server> servers = {MakeServer(0, nullptr), MakeServer(1, "/data/rack2/n1"),
                                 MakeServer(2, "/data/rack1/n2"), MakeServer(3, "bad")};
  std::vector<const Server*> ptrs;
  for (const Server& s : servers) ptrs.push_back(&s);
  int order[4] = {-1, -1, -1, -1};
  // order receives positions in ptrs. Server 2 is at distance 2 and server 1 at 4; the one without
  // a topology and the one with an unusable path share the end.
  Topology::SortAndShuffleServers(ptrs.data(), 4, order, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(std::vector<int>(order, order + 4), (std::vector<int>{2, 1, 0, 3}));

  Topology::SortAndShuffleServers(ptrs.data(), 1, order, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(order[0], 0);
  // With a count of 0 nothing is written, so the marker 7 has to survive.
  order[0] = 7;
  Topology::SortAndShuffleServers(ptrs.data(), 0, order, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(order[0], 7);
}

TEST_F(ShuffleTest, ActiveServersReachableFirstThenUnreachable) {
  vesk::ContainerInfo c;
  // Distances from the client: 4, 2, 6 (reachable); the last two entries stand for
  // the unreachable servers, which come from unreachableservers itself.
  *c.add_aservers() = MakeServer(10, "/data/rack2/n1");
  *c.add_aservers() = MakeServer(11, "/data/rack1/n2");
  *c.add_aservers() = MakeServer(12, "/other/a/b/c");
  *c.add_aservers() = MakeServer(13, "/data/rack1/n4");
  *c.add_aservers() = MakeServer(14, "/data/rack1/n5");
  *c.add_unreachableservers() = MakeServer(20, nullptr);
  *c.add_unreachableservers() = MakeServer(21, "/data/rack1/n6");
  // The first 5 - 2 = 3 entries count as reachable and are sorted among themselves. Entries 13 and
  // 14 only hold the places that 21 and 20 take over, while unreachableservers keeps its own
  // order.
  Topology::SortActiveServers(&c, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(Ids(c.aservers()), (std::vector<uint64_t>{11, 10, 12, 21, 20}));
  EXPECT_EQ(Ids(c.unreachableservers()), (std::vector<uint64_t>{20, 21}));
  EXPECT_EQ(c.aservers(0).topology(), "/data/rack1/n2");
}

TEST_F(ShuffleTest, ActiveServersEdgeCases) {
  // More unreachable servers than servers: an inconsistent reply is left alone.
  vesk::ContainerInfo bad;
  *bad.add_aservers() = MakeServer(1, "/data/rack2/n1");
  // One server less three unreachable ones would leave -2 reachable.
  for (uint64_t id : {2, 3, 4}) *bad.add_unreachableservers() = MakeServer(id, "/data/rack1/n1");
  Topology::SortActiveServers(&bad, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(Ids(bad.aservers()), (std::vector<uint64_t>{1}));

  // A client topology without a leading '/': every distance is 1000, the order stays.
  vesk::ContainerInfo c;
  for (uint64_t id : {1, 2, 3}) *c.add_aservers() = MakeServer(id, "/data/rack1/n1");
  const std::string badClient = "data/rack1";
  Topology::SortActiveServers(&c, badClient.data(), static_cast<int>(badClient.size()));
  EXPECT_EQ(Ids(c.aservers()), (std::vector<uint64_t>{1, 2, 3}));

  vesk::ContainerInfo empty;
  Topology::SortActiveServers(&empty, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(empty.aservers_size(), 0);
}

// Adds mirror `id`: container id and volume id both `id`, so that pairs can be checked.
void AddMirror(vesk::ContainerRootLookupResponse* r, int id, const char* topology, const int64_t* syncedMs) {
  r->add_mirrorcontainers()->set_containerid(id);
  vesk::VolumeProperties* vp = r->add_mirrorvolprops();
  vp->set_volumeid(id);
  if (topology != nullptr) vp->mutable_topology()->set_topologyrestricted(topology);
  if (syncedMs != nullptr) vp->mutable_mirrorinfo()->set_datasrcsnapcreatetimemillis(*syncedMs);
}

// Reads the ids while checking that both lists still match entry by entry. Moving entries in only
// one of them would join a container to another mirror's volume.
std::vector<int> Pairs(const vesk::ContainerRootLookupResponse& r) {
  std::vector<int> ids;
  EXPECT_EQ(r.mirrorcontainers_size(), r.mirrorvolprops_size());
  for (int i = 0; i < r.mirrorcontainers_size(); i++) {
    EXPECT_EQ(r.mirrorcontainers(i).containerid(), r.mirrorvolprops(i).volumeid());
    ids.push_back(r.mirrorcontainers(i).containerid());
  }
  return ids;
}

TEST_F(ShuffleTest, MirrorsLaggingTooFarAreDropped) {
  const int64_t t = 1700000000000;
  // Lag counts from the newest sync time among the mirrors, here that of mirror 1, and not from
  // the clock: 0, 1800, 7200 and 3600 seconds. Mirror 3 goes although its distance is 0; the
  // others follow at distances 2 and 4, with the one lacking a topology last.
  const int64_t synced[] = {t, t - 1800 * 1000, t - 7200 * 1000, t - 3600 * 1000};
  vesk::ContainerRootLookupResponse r;
  AddMirror(&r, 1, "/data/rack2/n1", &synced[0]);
  AddMirror(&r, 2, "/data/rack1/n1", &synced[1]);
  AddMirror(&r, 3, "/data/rack1/client", &synced[2]);  // nearest, but 7200 s behind
  AddMirror(&r, 4, nullptr, &synced[3]);               // exactly at the tolerance: kept
  Topology::SortMirrorContainers(&r, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(Pairs(r), (std::vector<int>{2, 1, 4}));
}

TEST_F(ShuffleTest, MirrorsWithoutSyncTime) {
  const int64_t t = 1700000000000;
  vesk::ContainerRootLookupResponse r;
  AddMirror(&r, 1, "/data/rack2/n1", nullptr);  // counts as synced at 0
  AddMirror(&r, 2, "/data/rack2/n2", &t);
  Topology::SortMirrorContainers(&r, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(Pairs(r), (std::vector<int>{2}));

  vesk::ContainerRootLookupResponse none;
  AddMirror(&none, 1, "/data/rack2/n1", nullptr);
  AddMirror(&none, 2, "/data/rack1/n2", nullptr);
  // Without any sync time both mirrors count as equally old, so neither lags and only the distance
  // decides.
  Topology::SortMirrorContainers(&none, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(Pairs(none), (std::vector<int>{2, 1}));
}

TEST_F(ShuffleTest, MirrorResponsesLeftUntouched) {
  const int64_t t = 5;
  vesk::ContainerRootLookupResponse one;
  AddMirror(&one, 1, "/x", &t);
  Topology::SortMirrorContainers(&one, kClient.data(), static_cast<int>(kClient.size()));
  EXPECT_EQ(Pairs(one), (std::vector<int>{1}));

  vesk::ContainerRootLookupResponse uneven;
  AddMirror(&uneven, 1, "/data/rack9/n1", &t);
  AddMirror(&uneven, 2, "/data/rack1/n1", &t);
  // Three containers against two volume entries cannot be paired. Mirror 2 is nearer than mirror
  // 1, so an unchanged order shows that no sort took place.
  uneven.add_mirrorcontainers()->set_containerid(3);
  Topology::SortMirrorContainers(&uneven, kClient.data(), static_cast<int>(kClient.size()));
  ASSERT_EQ(uneven.mirrorcontainers_size(), 3);
  EXPECT_EQ(uneven.mirrorcontainers(0).containerid(), 1);
  EXPECT_EQ(uneven.mirrorcontainers(2).containerid(), 3);
  EXPECT_EQ(uneven.mirrorvolprops_size(), 2);
}

}  // namespace
}  // namespace qorv::fs
