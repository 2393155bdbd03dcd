// The key hashes against values worked out apart from this code (by hand from the published
// 64-bit MurmurHash2 and the shuffle), the export ids that file handles carry, the bucket
// counts of the cache sizes, and the equality rules of every key.
#include <gtest/gtest.h>

#include <string>

#include "fs/common/util/guid.h"
#include "fs/nfsd/OncResponse.h"
#include "fs/nfsd/cache/AttrInfoCache.h"
#include "fs/nfsd/cache/FidCache.h"
#include "fs/nfsd/cache/FileOffset.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "fs/nfsd/cache/VolKey.h"

namespace qorv::fs {
namespace {

TEST(KeyHashTest, StrHashGoldens) {
  // StrHash is Murmur's result with its lowest byte folded into the highest and then cleared. For
  // "abc" the bytes are 0x46 and 0x23: 0x46 ^ 0x23 = 0x65 goes on top and the bottom byte becomes
  // 00.
  const struct {
    std::string text;
    uint64_t murmur;
    uint64_t strHash;
  } cases[] = {
      {"abc", 0x46bb8ac465726123, 0x65bb8ac465726100},
      {"", 0xe7444d37242fd8e3, 0x04444d37242fd800},          // the seed alone, never 0
      {"12345678", 0xdf4fe58a8e1c0fb1, 0x6e4fe58a8e1c0f00},  // one block, no tail
      {"abcdefghi", 0xb4f2449c739eeed6, 0x62f2449c739eee00},  // a block and a 1-byte tail
      {"\xff\xfe", 0x0f767210fca3917a, 0x75767210fca39100},  // tail bytes taken unsigned
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MurmurHash64A(c.text.data(), c.text.size(), kKeyHashSeed), c.murmur) << c.text;
    EXPECT_EQ(StrHash(c.text.c_str()), c.strHash) << c.text;
  }
}

// Because StrHash clears its lowest byte, these ids end in 00 as well. File handles carry them, so
// a changed hash would change the ids in handles that clients already hold.
TEST(KeyHashTest, ExportIdsAreTheLow32BitsOfStrHash) {
  EXPECT_EQ(ExportIdOf("/qorv"), 0x9ad3dc00u);
  EXPECT_EQ(ExportIdOf("/qorv/c1"), 0x06e82b00u);
}

TEST(KeyHashTest, BucketCounts) {
  // Beyond the smallest sizes there is about a fifth more buckets than entries, for instance 1229
  // for 1024, which keeps chains short in a full cache.
  const struct {
    uint32_t capacity;
    uint32_t buckets;
  } cases[] = {{0, 0},         {1, 1},         {2, 2},         {128, 157},
               {1024, 1229},   {2048, 2459},   {8192, 9833},   {65536, 78643},
               {81920, 98317}, {614400, 737281}};
  for (const auto& c : cases) EXPECT_EQ(LruBucketCount(c.capacity), c.buckets) << c.capacity;
}

// The arguments are in a different order from MakeFileHandle: here flags and cluster come first,
// there they come last.
NFSFileHandle Handle(uint8_t flags, uint32_t cluster, uint32_t cid, uint32_t cinum,
                     uint32_t uniq) {
  NFSFileHandle fh;
  MakeFileHandle(cid, cinum, uniq, cluster, &fh, flags);
  return fh;
}

TEST(KeyHashTest, HandleFunctionsIgnoreFlagsButNotIdentity) {
  // Each variant differs from the first handle in a single field, so every expectation below tests
  // one field's part in hashing and equality.
  const NFSFileHandle a = Handle(0, 772, 513, 16, 7);
  const NFSFileHandle flagged = Handle(F_DfsAttrsFile, 772, 513, 16, 7);
  const NFSFileHandle otherUniq = Handle(0, 772, 513, 16, 8);
  const NFSFileHandle otherCluster = Handle(0, 773, 513, 16, 7);

  // 513 is 0x201 and 16 is 0x10, so the hash is the cid above the cinum. The partial hash puts
  // cluster 772, or 0x304, above the cid.
  EXPECT_EQ(NFSHandleHash(&a), 0x0000020100000010u);
  EXPECT_EQ(NFSHandlePartialHash(&a), 0x0000030400000201u);
  EXPECT_TRUE(NFSHandleEq(&a, &flagged));
  EXPECT_EQ(NFSHandleHash(&a), NFSHandleHash(&flagged));
  EXPECT_TRUE(NFSHandlePartialEq(&a, &flagged));
  // The uniq is left out of the hash, so two generations of a file share a bucket and only the
  // equality check separates them.
  EXPECT_EQ(NFSHandleHash(&a), NFSHandleHash(&otherUniq));
  EXPECT_FALSE(NFSHandleEq(&a, &otherUniq));
  EXPECT_TRUE(NFSHandlePartialEq(&a, &otherUniq));  // same container
  EXPECT_FALSE(NFSHandleEq(&a, &otherCluster));
  EXPECT_FALSE(NFSHandlePartialEq(&a, &otherCluster));

  FidMapReq r1, r2;
  r1.handle = a;
  r1.chunkindex = 10;
  r1.nchunks = 10;
  r2 = r1;
  r2.handle = flagged;
  // The value shows cluster 0x304 in the upper half and cinum 0x10 in the lower.
  EXPECT_EQ(FidMapReqHash(&r1), 0x0000030400000010u);
  EXPECT_TRUE(FidMapReqEq(&r1, &r2));
  r2.nchunks = 9;
  EXPECT_FALSE(FidMapReqEq(&r1, &r2));

  LookupParams p(Handle(0, 1, 1, 2, 3), "a");
  EXPECT_EQ(PfhCnameHash(&p), 0x43c977ff96f7f875u);  // MurmurHash64A("a") ^ (1 << 32 | 2)
  // Flags do not count in the parent handle either, but the uniq does, as the handle with 4 shows.
  LookupParams q(Handle(F_QorvTable, 1, 1, 2, 3), "a");
  EXPECT_TRUE(PfhCnameEq(&p, &q));
  LookupParams r(Handle(0, 1, 1, 2, 4), "a");
  EXPECT_FALSE(PfhCnameEq(&p, &r));

  FileOffset f1{Handle(0, 1, 0xffffffff, 0xffffffff, 1), 1, 0};
  // The cid and cinum fill all 64 bits with ones, and adding 1 carries out of the top, leaving 0.
  EXPECT_EQ(FileOffsetHash(&f1), 0u);  // wraps modulo 2^64
  FileOffset f2 = f1;
  f2.uid = 5;
  EXPECT_FALSE(FileOffsetEq(&f1, &f2));
}

TEST(KeyHashTest, OncKeysAndVolumeKeys) {
  // Only the first field reaches the hash. The others count in the comparison, so each unequal
  // case below changes exactly one of them.
  const OncKey k{0x1234, 0x7f000001, 900, 7};
  EXPECT_EQ(OncKeyHash(&k), 0x1234u);
  const struct {
    OncKey other;
    bool equal;
  } onc[] = {{{0x1234, 0x7f000001, 900, 7}, true},  {{0x1234, 0x7f000002, 900, 7}, false},
             {{0x1234, 0x7f000001, 901, 7}, false}, {{0x1234, 0x7f000001, 900, 1}, false},
             {{0x1235, 0x7f000001, 900, 7}, false}};
  for (const auto& c : onc) EXPECT_EQ(OncKeyCompare(&k, &c.other), c.equal);

  // Equal texts are kept in separate arrays, so a comparison of pointers instead of contents would
  // fail.
  char vol[] = "vol1", vol2[] = "vol1", empty[] = "", src[] = "c2", src2[] = "c2";
  const VolKey base{7, vol, nullptr, false};
  EXPECT_EQ(VolKeyHash(&base), StrHash("vol1"));
  const struct {
    VolKey other;
    bool equal;
  } vols[] = {
      {{7, vol2, nullptr, false}, true},
      {{7, vol2, empty, false}, false},  // absent is not empty
      {{8, vol2, nullptr, false}, false},
      {{7, vol2, nullptr, true}, false},
  };
  // Checked in both directions, since the null source may be on either side and must give the same
  // answer.
  for (const auto& c : vols) {
    EXPECT_EQ(VolKeyCompare(&base, &c.other), c.equal);
    EXPECT_EQ(VolKeyCompare(&c.other, &base), c.equal);
  }
  const VolKey m1{7, vol, src, true}, m2{7, vol2, src2, true};
  EXPECT_TRUE(VolKeyCompare(&m1, &m2));
}

}  // namespace
}  // namespace qorv::fs
