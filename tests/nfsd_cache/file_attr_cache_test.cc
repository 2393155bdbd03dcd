// The data-layout attribute cache: the field rules, refreshing from complete records only,
// the special attribute files, and displacement.
#include <gtest/gtest.h>

#include "nfsd_cache/shareway_fixture.h"

namespace qorv::fs {
namespace {

using FileAttrCacheTest = test::SharewayTest;

AttrMsg Regular(uint64_t chunksize, bool compress) {
  AttrMsg a;
  a.set_type(FTRegular);
  a.set_chunksize(chunksize);
  a.set_cancompress(compress);
  return a;
}

TEST_F(FileAttrCacheTest, FieldRulesAndDefaults) {
  const NFSFileHandle fh = Fh(100, 5);
  AttrMsg a = Regular(268435456, true);
  FileAttr out;
  out.aces.add_aces()->set_accesstype(AceRead);  // an old list is never left in place
  sw_->AddFileAttr(&fh, a, nullptr, &out);
  EXPECT_TRUE(out.compressed);
  EXPECT_EQ(out.compressorType, 0);
  EXPECT_EQ(out.chunksize, 268435456u);
  EXPECT_FALSE(out.wireSecurityEnabled);
  EXPECT_TRUE(out.dataInPrimaryFid);  // absent means the first 64 KiB are in the primary fid
  EXPECT_EQ(out.aces.aces_size(), 0);

  a.set_compressortype(2);
  a.set_wiresecurityenabled(true);
  a.set_datainprimaryfid(false);
  const NFSFileHandle other = Fh(100, 6);
  sw_->AddFileAttr(&other, a, nullptr, nullptr);
  FileAttr got;
  ASSERT_TRUE(sw_->GetFileAttr(&other, &got));
  EXPECT_EQ(got.compressorType, 2);
  EXPECT_TRUE(got.wireSecurityEnabled);
  EXPECT_FALSE(got.dataInPrimaryFid);
  const NFSFileHandle unknown = Fh(1, 1);
  EXPECT_FALSE(sw_->GetFileAttr(&unknown, &got));
}

// A layout that changes must reach the data path; a record that lacks the layout must not
// wipe what is known.
TEST_F(FileAttrCacheTest, CompleteRecordsRefreshPartialOnesChangeNothing) {
  const NFSFileHandle fh = Fh(100, 5);
  sw_->AddFileAttr(&fh, Regular(65536, false), nullptr, nullptr);
  sw_->AddFileAttr(&fh, Regular(131072, true), nullptr, nullptr);
  FileAttr got;
  ASSERT_TRUE(sw_->GetFileAttr(&fh, &got));
  EXPECT_EQ(got.chunksize, 131072u);
  EXPECT_TRUE(got.compressed);

  AttrMsg partial;
  partial.set_type(FTRegular);
  partial.set_size(10);
  FileAttr out;
  sw_->AddFileAttr(&fh, partial, nullptr, &out);
  EXPECT_EQ(out.chunksize, 131072u);  // the caller gets the cached layout
  ASSERT_TRUE(sw_->GetFileAttr(&fh, &got));
  EXPECT_EQ(got.chunksize, 131072u);

  const NFSFileHandle fresh = Fh(100, 7);
  partial.set_cancompress(true);  // still no chunk size
  sw_->AddFileAttr(&fresh, partial, nullptr, &out);
  EXPECT_TRUE(out.compressed);  // the record's own layout for this call
  EXPECT_FALSE(sw_->GetFileAttr(&fresh, nullptr));
  AttrMsg untyped = Regular(65536, true);
  untyped.clear_type();  // reads as a regular file, but says nothing of what it is
  sw_->AddFileAttr(&fresh, untyped, nullptr, nullptr);
  EXPECT_FALSE(sw_->GetFileAttr(&fresh, nullptr));
}

TEST_F(FileAttrCacheTest, SpecialAttributeFilesAreFilledNotCached) {
  FileACEs aces;
  aces.add_aces()->set_accesstype(AceWrite);
  AttrMsg dir = Regular(65536, true);
  dir.set_type(FTDirectory);
  const struct {
    uint8_t flags;
    bool filled;
  } cases[] = {{F_DfsAttrsFile, true}, {F_TierAttrsFile, true}, {0, false},
               {F_DfsAttrsFile | F_TierAttrsFile, false}, {F_QorvTable, false}};
  for (const auto& c : cases) {
    const NFSFileHandle fh = Fh(200, 9, 1, 0x9ad3dc00, c.flags);
    FileAttr out;
    sw_->AddFileAttr(&fh, dir, &aces, &out);
    EXPECT_EQ(out.chunksize, c.filled ? 65536u : 0u) << int{c.flags};
    EXPECT_EQ(out.aces.aces_size(), c.filled ? 1 : 0) << int{c.flags};
    EXPECT_FALSE(sw_->GetFileAttr(&fh, nullptr)) << int{c.flags};
  }
}

TEST_F(FileAttrCacheTest, TheLeastRecentFileLeavesAfter1024Others) {
  for (uint32_t i = 0; i <= FileAttrTabSize; ++i) {
    const NFSFileHandle fh = Fh(300, i);
    sw_->AddFileAttr(&fh, Regular(65536 + i, false), nullptr, nullptr);
    if (i == 0) {
      const NFSFileHandle first = Fh(300, 0);
      ASSERT_TRUE(sw_->GetFileAttr(&first, nullptr));
    }
  }
  const NFSFileHandle first = Fh(300, 0), second = Fh(300, 1), last = Fh(300, 1024);
  EXPECT_FALSE(sw_->GetFileAttr(&first, nullptr));
  FileAttr got;
  ASSERT_TRUE(sw_->GetFileAttr(&second, &got));
  EXPECT_EQ(got.chunksize, 65537u);
  EXPECT_TRUE(sw_->GetFileAttr(&last, nullptr));
}

}  // namespace
}  // namespace qorv::fs
