// The server object as RegisterNFSProgram builds it: this build's caches with their sizes and
// lifetimes, the write verifier, the "/qorv" root's fid and attributes, the cluster defaults.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "fs/nfsd/Shareway.h"

namespace qorv::fs {
namespace {

// Builds one Shareway through Create and reads its public state back, without registering a
// program or sending a call. The clock is read just before and just after Create, which brackets
// the construction time; that one stamp is then followed from the write verifier into the root
// directory's modification time.
TEST(SharewayTest, BuiltWithItsCachesRootAndVerifier) {
  const time_t before = time(nullptr);
  std::unique_ptr<Shareway> s(Shareway::Create());
  const time_t after = time(nullptr);
  ASSERT_NE(s, nullptr);

  // Each row holds the three expected numbers and then the three read from the cache, in the same
  // order, so one loop can check caches of different types and name the one that differs.
  const struct {
    const char* name;
    uint32_t capacity, buckets, stale;
    uint32_t gotCapacity, gotBuckets, gotStale;
  } caches[] = {
      {"fileAttrCache_", 1024, 1229, 0, s->fileAttrCache_->Capacity(),
       s->fileAttrCache_->BucketCount(), s->fileAttrCache_->StaleTime()},
      {"fidCache_", 1024, 1229, 60, s->fidCache_->Capacity(), s->fidCache_->BucketCount(),
       s->fidCache_->StaleTime()},
      {"fhAttrCache_", 2048, 2459, 2, s->fhAttrCache_->Capacity(), s->fhAttrCache_->BucketCount(),
       s->fhAttrCache_->StaleTime()},
      {"fhNameAttrCache_", 2048, 2459, 2, s->fhNameAttrCache_->Capacity(),
       s->fhNameAttrCache_->BucketCount(), s->fhNameAttrCache_->StaleTime()},
      {"fhMtimeCache_", 2048, 2459, 300, s->fhMtimeCache_->Capacity(),
       s->fhMtimeCache_->BucketCount(), s->fhMtimeCache_->StaleTime()},
  };
  for (const auto& c : caches) {
    EXPECT_EQ(c.gotCapacity, c.capacity) << c.name;
    EXPECT_EQ(c.gotBuckets, c.buckets) << c.name;
    EXPECT_EQ(c.gotStale, c.stale) << c.name;
  }
  EXPECT_EQ(s->fidMapReqCache_->BucketCount(), 17u);
  EXPECT_EQ(s->cidCacheRefreshSecs_, 3600u);
  EXPECT_EQ(s->volCacheRefreshSecs_, 3600u);

  uint64_t verifier;
  // The cookie is copied out as raw bytes in host order. Both bounds are inclusive because the
  // clock counts whole seconds and often gives the same value on both sides.
  memcpy(&verifier, s->WriteVerfCookie_, sizeof verifier);  // time() at construction
  EXPECT_GE(verifier, static_cast<uint64_t>(before));
  EXPECT_LE(verifier, static_cast<uint64_t>(after));

  EXPECT_EQ(s->SlashQorvRootFid_.cid(), 2u);
  EXPECT_EQ(s->SlashQorvRootFid_.cinum(), 2u);
  EXPECT_EQ(s->SlashQorvRootFid_.uniq(), 2u);
  EXPECT_EQ(s->slashQorvAttrs_.type(), FTDirectory);
  EXPECT_EQ(s->slashQorvAttrs_.mode(), 0555u);
  EXPECT_EQ(s->slashQorvAttrs_.nlink(), 2u);
  // The attribute keeps just the low 32 bits of the 64-bit stamp, hence the cast.
  EXPECT_EQ(s->slashQorvAttrs_.mtime().sec(), static_cast<uint32_t>(verifier));
  EXPECT_EQ(s->slashQorvAttrs_.mtime().husec(), 0u);
  // The pointer refers to a member of the same object, so a bytewise copy of a Shareway would
  // still point into the first one.
  EXPECT_EQ(s->clusterDefs_, &s->clDefsObj);
  EXPECT_FALSE(s->clDefsObj.has_clusterrootname());
  EXPECT_FALSE(s->userMode);
  EXPECT_EQ(s->SlashQorvClusterId_, 0u);
}

}  // namespace
}  // namespace qorv::fs
