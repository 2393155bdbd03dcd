// The hash table: one node per key, chains that grow in a small table, absent keys read as
// zero, string keys compared by content, and recycled nodes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fs/nfsd/cache/HashTable.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "nfsd_cache/alloc_counter.h"

namespace qorv::fs {
namespace {

using IpMap = HashTable<uint64_t, uint64_t, KeyFn<Uint64Hash>, KeyFn<Uint64eq>>;
using Mounts = HashTable<const char*, int*, KeyFn<StrHash>, KeyFn<StrEq>>;

TEST(HashTableTest, OneNodePerKeyAndChainsThatGrow) {
  std::unique_ptr<IpMap> t(IpMap::Create(17, {}, {}));
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(IpMap::Create(0, {}, {}), nullptr);
  for (uint64_t k = 0; k < 1000; ++k) EXPECT_EQ(t->Insert(k, k + 1), 0u);
  for (uint64_t k = 0; k < 1000; ++k) ASSERT_EQ(t->Lookup(k), k + 1);
  EXPECT_EQ(t->Insert(17, 99), 18u);  // the old value; one node remains
  EXPECT_EQ(t->Remove(17), 99u);
  EXPECT_EQ(t->Lookup(17), 0u);
  EXPECT_EQ(t->Remove(17), 0u);       // absent: nothing changes
  EXPECT_EQ(t->Lookup(34), 35u);      // its chain neighbours are intact
  EXPECT_EQ(t->Lookup(0), 1u);
}

TEST(HashTableTest, StringKeysCompareByContent) {
  std::unique_ptr<Mounts> t(Mounts::Create(17, {}, {}));
  int a = 1, b = 2;
  std::string path = "/qorv/c1";
  t->Insert(path.c_str(), &a);
  const std::string same = "/qorv/c1";
  EXPECT_EQ(t->Lookup(same.c_str()), &a);
  EXPECT_EQ(t->Lookup("/qorv/c2"), nullptr);
  EXPECT_EQ(t->Insert(same.c_str(), &b), &a);
  EXPECT_EQ(t->Lookup(path.c_str()), &b);
}

TEST(HashTableTest, RemovedNodesServeLaterInserts) {
  std::unique_ptr<IpMap> t(IpMap::Create(17, {}, {}));
  for (uint64_t k = 0; k < 64; ++k) t->Insert(k, k);
  for (uint64_t k = 0; k < 64; ++k) t->Remove(k);
  const uint64_t before = test::AllocationCount();
  for (int round = 0; round < 100; ++round) {
    for (uint64_t k = 0; k < 64; ++k) t->Insert(k * 31 + round, k);
    for (uint64_t k = 0; k < 64; ++k) t->Remove(k * 31 + round);
  }
  EXPECT_EQ(test::AllocationCount(), before);
}

}  // namespace
}  // namespace qorv::fs
