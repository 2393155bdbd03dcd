// One purged cluster read through its fetches: the fetchers here serve the cluster's stored
// bytes (made with the block compressors) and record what was asked, in order.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"
#include "fs/common/security/security.h"
#include "fs/common/util/clock_seam.h"
#include "fs/nfsd/ops/TierClusterRead.h"
#include "nfsd_tiered/tier_clusters.h"

namespace qorv::fs::tier {
namespace {

using kelvgateway::GetVcdLocationsResponse;
using kelvgateway::VcdLocationInfo;

// The fetchers: every answer is deferred to the test's queue, never given inline.
class ClusterReadTest : public ::testing::Test {
 protected:
  // The fetchers are plain static functions with no argument for the test, so they reach the
  // running fixture through this pointer. SetUp has to set it before the first Read.
  static ClusterReadTest* self;
  void SetUp() override {
    self = this;
    // Place gives the first fragment token index 0 and the last index 1, so the fetcher can tell
    // by its text whether the right token came. Index 2 is thus the lowest one out of range.
    tokens_.add_stripeletaccesstokens("first-token");
    tokens_.add_stripeletaccesstokens("last-token");
  }

  // Fragments: the first holds firstLen stored bytes (all when 0, half with kHalf), the last
  // the rest.
  static constexpr uint32_t kHalf = UINT32_MAX;
  // Has to run before Read, which takes its record from cluster_ and its locations from loc_.
  // Locations are cleared first because the table tests call this again and again on one fixture,
  // and an old last fragment would otherwise stay.
  void Place(const Cluster& c, uint32_t firstLen = 0) {
    cluster_ = c;
    loc_.Clear();
    const uint32_t total = static_cast<uint32_t>(c.stored.size());
    // For 65536 stored bytes, a firstLen of 30001 leaves 35535 for the last fragment, and kHalf
    // gives 32768 to both.
    const uint32_t f = firstLen == 0 ? total : firstLen == kHalf ? total / 2 : firstLen;
    auto* ff = loc_.mutable_firstfrag();
    ff->mutable_fid()->set_cid(900);
    ff->set_offset(4 * 65536);
    ff->set_length(f);
    ff->set_tokenidx(0);
    // With nothing left over, the last fragment stays absent rather than present with length 0.
    if (f < total) {
      auto* lf = loc_.mutable_lastfrag();
      lf->mutable_fid()->set_cid(901);
      lf->set_offset(0);
      lf->set_length(total - f);
      lf->set_tokenidx(1);
    }
  }

  // Reads [off, off + len) and runs the queue until the read ends; returns its code.
  int Read(uint64_t off, uint32_t len) {
    // The filler makes bytes that the read leaves unwritten show up in the comparison. Zeros
    // expected past the stored bytes must therefore have been written by the read.
    out_.assign(len, 0xEE);
    done_ = false;
    ReadClusterFromFrags(&wa_, &ops_, cluster_.rec, loc_, tokens_, off, len,
                         {out_.data(), out_.size()}, Done, this);
    // This holds for refused reads too: even a description that fails at once has to report
    // through a queued step.
    EXPECT_FALSE(done_);  // never inline
    // If the queue runs dry before the read has ended, the loop stops and the check below fails
    // instead of hanging.
    while (!queue_.empty() && !done_) {
      // The step is taken off the queue before it runs, since it may push the next step onto the
      // same queue.
      auto f = queue_.front();
      queue_.pop_front();
      f();
    }
    EXPECT_TRUE(done_);
    return code_;
  }
  static void Done(void* arg, int code) {
    auto* t = static_cast<ClusterReadTest*>(arg);
    t->done_ = true;
    t->code_ = code;
  }

  // Copies stored bytes [from, from + n) into the slices, damaged when this fetch is.
  void Serve(uint32_t from, const iovec* iov, int n, const std::string& what) {
    // The slices together must ask for no more than the stored bytes from here to the end, as the
    // copy loop has no bound of its own.
    std::vector<uint8_t> bytes(cluster_.stored.begin() + from, cluster_.stored.end());
    // Only this fetch's copy is damaged, by one flipped bit, so a later fetch of the same range
    // can still deliver good bytes. The name passed includes "+crc", which lets a test damage "f0"
    // and spare "f0+crc".
    if (corrupt_(what) && !bytes.empty()) bytes[0] ^= 0x40;
    size_t at = 0;
    for (int i = 0; i < n; ++i) {
      memcpy(iov[i].iov_base, bytes.data() + at, iov[i].iov_len);
      at += iov[i].iov_len;
    }
  }
  int NextFailure(const std::string& what) {
    // The first matching entry is used up, so listing {"f0", 104} twice fails the first two
    // fetches of f0 and lets the third succeed.
    for (auto it = failures_.begin(); it != failures_.end(); ++it) {
      if (it->first == what) {
        const int code = it->second;
        failures_.erase(it);
        return code;
      }
    }
    return 0;
  }

  static void GetGwInfo(ClusterReadWA* wa, CallbackFunc* done) {
    // The answers go into the read's record before the callback is queued, so they are there when
    // it runs. This call is not noted in fetches_, and no expected list shows it.
    wa->isEc = self->isEc_;
    wa->stripeDepth = 1;
    self->queue_.push_back([=] { done(wa, 0); });
  }
  static void ReadFragment(ClusterReadWA* wa, const kelvgateway::VcdLocationFragment& frag,
                           const std::string& token, bool crcOnServer, iovec* iov, int n,
                           CallbackFunc* done) {
    // The fragment is recognised by its address, so the read has to pass the one inside loc_. A
    // copy would be taken for the last fragment and trip the token check when it is really the
    // first.
    const bool first = &frag == &self->loc_.firstfrag();
    std::string what = first ? "f0" : "f1";
    if (crcOnServer) what += "+crc";
    self->fetches_.push_back(what);
    EXPECT_EQ(token, first ? "first-token" : "last-token");
    // Failures are looked up by the bare name, so an entry for "f0" also hits a fetch recorded as
    // "f0+crc", unlike damage, which goes by the full name.
    const int code = self->NextFailure(first ? "f0" : "f1");
    // Transport failures leave retryOnError set, definite statuses clear it.
    wa->retryOnError = code == 0 || code == 104;
    // The last fragment continues the stored bytes where the first one stops.
    const uint32_t from = first ? 0 : self->loc_.firstfrag().length();
    if (code == 0 && self->encrypted_) {
      // Only the pointer to the slices is kept, so the array has to live until this step runs,
      // while the plain path below copies its bytes at once.
      self->queue_.push_back([=] { self->ServeEncrypted(wa, from, iov, n, what, done); });
      return;
    }
    if (code == 0) self->Serve(from, iov, n, what);
    self->queue_.push_back([=] { done(wa, code); });
  }
  // As the wire brings an encrypted fragment: IV, ciphertext and tag pulled into the cipher
  // buffers, then deciphered into the fetch's slices.
  void ServeEncrypted(ClusterReadWA* wa, uint32_t from, iovec* iov, int n, const std::string& what,
                      CallbackFunc* done) {
    // The slices' total length decides how much is encrypted, so the deciphered bytes fill them
    // exactly.
    size_t plainLen = 0;
    for (int i = 0; i < n; ++i) plainLen += iov[i].iov_len;
    std::vector<uint8_t> plain(cluster_.stored.begin() + from,
                               cluster_.stored.begin() + from + plainLen);
    // IV and tag make the encrypted form 32 bytes longer than the plain one.
    std::vector<uint8_t> wire(plainLen + 32);
    int encLen = 0;
    // A failed assertion leaves this function without calling done. The queue then runs dry and
    // Read reports that the read did not end.
    ASSERT_EQ(Security::Encrypt(&key_, plain.data(), static_cast<int>(plain.size()), wire.data(),
                                static_cast<int>(wire.size()), &encLen),
              0);
    // IV and tag take 32 bytes together, so index 40 lies behind the IV and, in fragments as long
    // as these, within the ciphertext. One changed bit there is enough to make authentication
    // fail.
    if (corrupt_(what)) wire[40] ^= 1;
    ASSERT_EQ(AllocCipheredBufs(&payload_, &key_, static_cast<uint32_t>(encLen), iov, n), 0);
    size_t at = 0;
    for (int i = 0; i < payload_.nCipher; ++i) {
      memcpy(payload_.cipher[i].iov_base, wire.data() + at, payload_.cipher[i].iov_len);
      at += payload_.cipher[i].iov_len;
    }
    // Deciphering calls done itself with its result, so nothing more is queued here. The single
    // payload_ suffices because the read asks for a fragment only after the one before has ended.
    DecryptCipheredPayload(&payload_, done, wa);
  }
  static void ReadFragmentFromGw(ClusterReadWA* wa, const kelvgateway::VcdLocationFragment& frag,
                                 const std::string&, iovec* iov, int n, CallbackFunc* done) {
    const bool first = &frag == &self->loc_.firstfrag();
    const std::string what = first ? "gw-f0" : "gw-f1";
    self->fetches_.push_back(what);
    // Here failures and damage go by the same name, and the bytes come plain even while encrypted_
    // is set.
    const int code = self->NextFailure(what);
    if (code == 0) self->Serve(first ? 0 : self->loc_.firstfrag().length(), iov, n, what);
    self->queue_.push_back([=] { done(wa, code); });
  }
  static void ReadWholeFromGw(ClusterReadWA* wa, bool crcOnGw, iovec* iov, int n,
                              CallbackFunc* done) {
    const std::string what = crcOnGw ? "gw+crc" : "gw";
    self->fetches_.push_back(what);
    // The whole cluster is asked for as one slice over all stored bytes, even when they lie in two
    // fragments. This fetch cannot be made to fail, only damaged, so a read that gets here ends
    // badly only through its checksums.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(iov[0].iov_len, self->cluster_.stored.size());
    self->Serve(0, iov, n, what);
    self->queue_.push_back([=] { done(wa, 0); });
  }
  static void After(ClusterReadWA* wa, uint32_t ms, CallbackFunc* cb) {
    // No time passes: a wait is noted and its callback queued like the others. A zero delay is not
    // noted, so mere deferrals stay out of the expected lists.
    if (ms != 0) self->fetches_.push_back("wait " + std::to_string(ms));
    self->queue_.push_back([=] { cb(wa, 0); });
  }

  // The initialisers go by position, so their order has to follow the members of ClusterFetchOps.
  ClusterFetchOps ops_{GetGwInfo, ReadFragment, ReadFragmentFromGw, ReadWholeFromGw, After};
  // Kept after a read so that tests can look at its direct flag and form, and used again by the
  // next read of the same test.
  ClusterReadWA wa_;
  Cluster cluster_;
  VcdLocationInfo loc_;
  GetVcdLocationsResponse tokens_;
  std::vector<uint8_t> out_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::string> fetches_;
  std::vector<std::pair<std::string, int>> failures_;  // fetch -> code, used once each
  std::function<bool(const std::string&)> corrupt_ = [](const std::string&) { return false; };
  bool isEc_ = false;
  bool encrypted_ = false;
  Key key_;
  CipheredPayload payload_;
  bool done_ = false;
  int code_ = -1;
};
ClusterReadTest* ClusterReadTest::self = nullptr;

std::vector<uint8_t> Slice(const std::vector<uint8_t>& v, uint64_t off, uint32_t len) {
  return {v.begin() + off, v.begin() + off + len};
}

TEST_F(ClusterReadTest, StoredBlocksOfEachFormReadBackExactly) {
  const std::vector<BlockKind> plain8(8, Plain);
  const std::vector<BlockKind> packed8(8, Packed);
  const std::vector<BlockKind> mixed = {Packed, Plain,  Packed, Packed,
                                        Plain,  Packed, Plain,  Packed};
  const std::vector<BlockKind> short3 = {Packed, Plain, Packed};  // a file's last cluster
  const struct Case {
    const char* what;
    std::vector<BlockKind> kinds;
    // 1, 2 and 3 stand for lzf, lz4 and zlib. With -1 the type is left out, and compressed blocks
    // then have to decode as lzf.
    int type;
    // A cut at 30001 falls inside block 3, which starts at 24576: its first 5425 bytes come with
    // f0 and the rest with f1.
    uint32_t firstLen;  // 0: one fragment
    // Ranges count plain bytes, not stored ones. 20000 bytes from 5000 end at 25000, so blocks 0
    // to 3 are needed, the first and last only in part.
    uint64_t off;
    uint32_t len;  // 0: the whole 64 KiB
    // Expected only for uncompressed clusters read whole. A part goes through staging even when it
    // is exactly one plain block, like 4096 bytes' neighbour range at 8192.
    bool direct;
    std::vector<std::string> fetches;
  } cases[] = {
      {"plain whole", plain8, -1, 0, 0, 0, true, {"f0"}},
      {"plain 4096 at 8192", plain8, -1, 0, 8192, 4096, false, {"f0"}},
      {"plain two fragments", plain8, -1, 30001, 0, 0, true, {"f0", "f1"}},
      {"plain two fragments, a part", plain8, -1, 30001, 20000, 30000, false, {"f0", "f1"}},
      {"lzf, ctype absent", packed8, -1, 0, 0, 0, false, {"f0"}},
      {"lzf", packed8, 1, 0, 0, 0, false, {"f0"}},
      {"lz4", packed8, 2, 0, 0, 0, false, {"f0"}},
      {"zlib", packed8, 3, 0, 0, 0, false, {"f0"}},
      {"zlib part across blocks", packed8, 3, 0, 5000, 20000, false, {"f0"}},
      {"lz4 mixed, two fragments", mixed, 2, kHalf, 0, 0, false, {"f0", "f1"}},
      {"lzf mixed, one byte", mixed, 1, 0, 65535, 1, false, {"f0"}},
      {"three blocks", short3, 3, 0, 0, 3 * 8192, false, {"f0"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fetches_.clear();
    Place(MakeCluster(k.kinds, k.type), k.firstLen);
    const uint32_t len = k.len == 0 ? kClusterBytes : k.len;
    ASSERT_EQ(Read(k.off, len), 0);
    EXPECT_EQ(out_, Slice(cluster_.plain, k.off, len));
    EXPECT_EQ(wa_.direct, k.direct);
    EXPECT_EQ(fetches_, k.fetches);
  }
}

TEST_F(ClusterReadTest, ZeroFilledLastClusterReadsStoredBytesThenZeros) {
  // Blocks 0 to 4 stored, block 4 only 100 bytes; blocks 5 to 7 not stored.
  Place(MakeCluster({Plain, Plain, Plain, Plain, Plain, Absent, Absent, Absent}, -1, 100));
  // 4 * 8192 + 100 is 32868, which leaves 32668 bytes to zero: the last 8092 of block 4 and all of
  // blocks 5 to 7.
  ASSERT_EQ(cluster_.stored.size(), 4u * 8192 + 100);
  ASSERT_EQ(Read(0, kClusterBytes), 0);
  EXPECT_TRUE(wa_.form.needToFillZeros);
  EXPECT_EQ(wa_.form.lastValidIdx, 4);
  EXPECT_EQ(wa_.form.fragTotal, 32868u);
  EXPECT_EQ(Slice(out_, 0, 32868), Slice(cluster_.plain, 0, 32868));
  EXPECT_EQ(Slice(out_, 32868, 32668), std::vector<uint8_t>(32668, 0));
  // Compressed blocks before the short one, and a part that starts in the zeros' block.
  Place(MakeCluster({Packed, Packed, Plain, Absent, Absent, Absent, Absent, Absent}, 2, 700));
  // The range runs from 8292 to 32868: the rest of compressed block 1, the 700 stored bytes of
  // block 2 up to 17084, then 15784 bytes that were not stored.
  ASSERT_EQ(Read(8192 + 100, 3 * 8192), 0);
  EXPECT_EQ(out_, Slice(cluster_.plain, 8192 + 100, 3 * 8192));
}

TEST_F(ClusterReadTest, APersistentChecksumMismatchClimbsTheLadderThenFails) {
  corrupt_ = [](const std::string&) { return true; };
  const struct {
    uint32_t firstLen;
    // Both fragments are fetched before checksums are compared, so f1 is asked for although f0 is
    // already bad. No waits appear, since a mismatch is not a failed fetch, and each rung is tried
    // once.
    std::vector<std::string> fetches;
  } cases[] = {
      {0, {"f0", "f0+crc", "gw", "gw+crc"}},
      {kHalf, {"f0", "f1", "f0+crc", "f1+crc", "gw", "gw+crc"}},
  };
  for (const auto& k : cases) {
    fetches_.clear();
    Place(MakeCluster(std::vector<BlockKind>(8, Packed), 2), k.firstLen);
    EXPECT_EQ(Read(0, kClusterBytes), 5);
    EXPECT_EQ(fetches_, k.fetches);
  }
  // Damage only the first fetch: the re-read with server-side checks mends it.
  corrupt_ = [](const std::string& w) { return w == "f0"; };
  fetches_.clear();
  Place(MakeCluster(std::vector<BlockKind>(8, Plain), -1));
  ASSERT_EQ(Read(0, kClusterBytes), 0);
  EXPECT_EQ(out_, cluster_.plain);
  EXPECT_EQ(fetches_, (std::vector<std::string>{"f0", "f0+crc"}));
}

TEST_F(ClusterReadTest, ABlockOfClen0IsNeverChecked) {
  Cluster c = MakeCluster(std::vector<BlockKind>(8, Plain), -1);
  // Block 3 reads as stored bytes of its own but claims no checksummed length.
  c.rec.mutable_brep(3)->set_clen(0);
  // This checksum would not match the block, so any check of it would add "f0+crc" to the fetches.
  // Length 0 is accepted here only because the block is not compressed.
  c.rec.mutable_brep(3)->set_crc(0xdeadbeef);
  Place(c);
  ASSERT_EQ(Read(0, kClusterBytes), 0);
  EXPECT_EQ(fetches_, (std::vector<std::string>{"f0"}));
  EXPECT_EQ(out_, cluster_.plain);
}

TEST_F(ClusterReadTest, FailedFragmentsFallBackInOrder) {
  const struct Case {
    const char* what;
    bool ec;
    // A lost connection earns one more try after a wait, while a definite status goes straight on.
    // Erasure-coded clusters first try the failed fragment, and those after it, through the
    // gateway, where f0 already read is kept. Others ask for the whole cluster at once.
    std::vector<std::pair<std::string, int>> failures;
    std::vector<std::string> fetches;
  } cases[] = {
      {"connection lost twice", false, {{"f0", 104}, {"f0", 104}}, {"f0", "wait 1000", "f0", "gw"}},
      {"lost once", false, {{"f0", 104}}, {"f0", "wait 1000", "f0", "f1"}},
      {"definite status", false, {{"f0", 13}}, {"f0", "gw"}},
      {"purged answer is definite", false, {{"f0", 20023}}, {"f0", "gw"}},
      {"busy answer is definite", false, {{"f1", 20022}}, {"f0", "f1", "gw"}},
      {"erasure-coded: fragments through the gateway",
       true,
       {{"f0", 13}},
       {"f0", "gw-f0", "gw-f1"}},
      {"erasure-coded: gateway fragment fails too",
       true,
       {{"f0", 13}, {"gw-f0", 5}},
       {"f0", "gw-f0", "gw"}},
      {"erasure-coded last fragment",
       true,
       {{"f1", 104}, {"f1", 5}},
       {"f0", "f1", "wait 1000", "f1", "gw-f1"}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fetches_.clear();
    failures_ = k.failures;
    isEc_ = k.ec;
    Place(MakeCluster(std::vector<BlockKind>(8, Packed), 3), kHalf);
    ASSERT_EQ(Read(0, kClusterBytes), 0);
    EXPECT_EQ(out_, cluster_.plain);
    EXPECT_EQ(fetches_, k.fetches);
  }
}

TEST_F(ClusterReadTest, DescriptionsThatDoNotAddUpEndWithEioWithoutAFetch) {
  const struct Case {
    const char* what;
    // Runs on a sound cluster after Place, so each case has just the one thing wrong with it.
    std::function<void(Cluster*, VcdLocationInfo*)> damage;
    uint64_t off;
    uint32_t len;
  } cases[] = {
      {"no block records", [](Cluster* c, VcdLocationInfo*) { c->rec.clear_brep(); }, 0, 65536},
      {"nine block records", [](Cluster* c, VcdLocationInfo*) { c->rec.add_brep()->set_clen(1); },
       0, 65536},
      {"clen 8193", [](Cluster* c, VcdLocationInfo*) { c->rec.mutable_brep(2)->set_clen(8193); }, 0,
       65536},
      {"compressed clen 0",
       [](Cluster* c, VcdLocationInfo*) {
         // Both settings are needed: length 0 on an uncompressed block is valid and merely skips
         // its check.
         c->rec.mutable_brep(2)->set_compressed(true);
         c->rec.mutable_brep(2)->set_clen(0);
       },
       0, 65536},
      {"first fragment above 128 KiB",
       [](Cluster*, VcdLocationInfo* l) { l->mutable_firstfrag()->set_length(131073); }, 0, 65536},
      {"fragments short of the stored bytes",
       [](Cluster*, VcdLocationInfo* l) { l->mutable_firstfrag()->set_length(65000); }, 0, 65536},
      {"no first fragment", [](Cluster*, VcdLocationInfo* l) { l->clear_firstfrag(); }, 0, 65536},
      {"token index out of range",
       [](Cluster*, VcdLocationInfo* l) { l->mutable_firstfrag()->set_tokenidx(2); }, 0, 65536},
      {"range past the cluster", [](Cluster*, VcdLocationInfo*) {}, 60000, 8192},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    fetches_.clear();
    Place(MakeCluster(std::vector<BlockKind>(8, Plain), -1));
    k.damage(&cluster_, &loc_);
    EXPECT_EQ(Read(k.off, k.len), 5);
    // Only data fetches and waits are noted, so this does not tell whether the gateway information
    // was asked for.
    EXPECT_TRUE(fetches_.empty());
  }
}

TEST_F(ClusterReadTest, EncryptedFragmentsAreDecipheredIntoPlace) {
  Security::GenerateRandomKey(&key_);
  encrypted_ = true;
  // Direct (plain, two fragments) and staged (compressed) clusters.
  Place(MakeCluster(std::vector<BlockKind>(8, Plain), -1), 30000);
  ASSERT_EQ(Read(0, kClusterBytes), 0);
  EXPECT_TRUE(wa_.direct);
  EXPECT_EQ(out_, cluster_.plain);
  Place(MakeCluster(std::vector<BlockKind>(8, Packed), 2), kHalf);
  ASSERT_EQ(Read(100, 30000), 0);
  EXPECT_EQ(out_, Slice(cluster_.plain, 100, 30000));
  // The list was not cleared between the two reads, so it holds the fragments of both.
  EXPECT_EQ(fetches_, (std::vector<std::string>{"f0", "f1", "f0", "f1"}));

  // A payload that does not authenticate fails the fragment read, which moves on down the
  // ladder (the gateway sends the cluster plain here).
  fetches_.clear();
  corrupt_ = [](const std::string& w) { return w == "f1"; };
  Place(MakeCluster(std::vector<BlockKind>(8, Packed), 1), kHalf);
  ASSERT_EQ(Read(0, kClusterBytes), 0);
  EXPECT_EQ(out_, cluster_.plain);
  // Every f1 is damaged, so the retry fails as well. The step after it is the gateway and not
  // "f1+crc", because a payload that fails to decipher is a failed fetch, not a checksum mismatch.
  EXPECT_EQ(fetches_, (std::vector<std::string>{"f0", "f1", "wait 1000", "f1", "gw"}));
}

TEST(TierCipheredPayload, AtMostTwoBuffersOfCipheredBytes) {
  Key key;
  Security::GenerateRandomKey(&key);
  // Plain size of the largest payload, 262144 bytes less 32 for IV and tag.
  std::vector<uint8_t> target(262144 - 32);
  const iovec out{target.data(), target.size()};
  const struct {
    // A buffer takes up to 131072 bytes, so 131073 needs a second one holding a single byte.
    // 262145 is over two buffers, and 32 leaves no data beside IV and tag; both are refused with
    // nothing allocated.
    uint32_t len;
    int want;
    int buffers;
  } cases[] = {{262144, 0, 2}, {131072, 0, 1}, {131073, 0, 2}, {262145, 5, 0}, {32, 5, 0}};
  for (const auto& k : cases) {
    CipheredPayload p;
    EXPECT_EQ(AllocCipheredBufs(&p, &key, k.len, &out, 1), k.want) << k.len;
    EXPECT_EQ(p.nCipher, k.buffers) << k.len;
    if (k.buffers > 0) {
      EXPECT_EQ(p.cipher[k.buffers - 1].iov_len, k.len - (k.buffers - 1) * 131072u);
    }
    FreeCipheredBufs(&p);
  }
  // The largest payload deciphers whole into its target.
  std::vector<uint8_t> plain(target.size());
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 7);
  std::vector<uint8_t> wire(262144);
  int encLen = 0;
  ASSERT_EQ(Security::Encrypt(&key, plain.data(), static_cast<int>(plain.size()), wire.data(),
                              static_cast<int>(wire.size()), &encLen),
            0);
  CipheredPayload p;
  ASSERT_EQ(AllocCipheredBufs(&p, &key, static_cast<uint32_t>(encLen), &out, 1), 0);
  // The encrypted form fills both buffers to the last byte, split at 131072.
  memcpy(p.cipher[0].iov_base, wire.data(), 131072);
  memcpy(p.cipher[1].iov_base, wire.data() + 131072, 131072);
  // Starts at -1 so that a callback that did not run shows. The value is checked right after the
  // call, so deciphering has to finish inside it here.
  int code = -1;
  DecryptCipheredPayload(
      &p, [](void* a, int c) { *static_cast<int*>(a) = c; }, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(target, plain);
  EXPECT_EQ(p.nCipher, 0);  // buffers given back
}

TEST(TierStripelet, AnErasureCodedStripeletMustHoldItsWholeStripe) {
  FidMsg fid;
  fid.set_cid(900);
  const struct {
    bool ec;
    uint64_t depthMiB;
    // Counts blocks of 8 KiB: a depth of 1 MiB needs 128 of them and 4 MiB needs 512, so 127 and
    // 511 are each one short. Without erasure coding even 0 passes.
    uint32_t lblocks;
    int want;
  } cases[] = {{true, 1, 127, 5}, {true, 1, 128, 0}, {true, 4, 511, 5}, {false, 1, 0, 0}};
  for (const auto& k : cases) {
    EXPECT_EQ(CheckStripelet(0, fid, k.ec, k.depthMiB, k.lblocks), k.want) << k.lblocks;
  }
}

TEST(TierCopyIov, DescribesARangeOfTheSourceSlices) {
  uint8_t a[10], b[20], c[5];
  const iovec src[] = {{a, 10}, {b, 20}, {c, 5}};
  iovec t[3];
  // Shared by all cases, so a call that describes nothing has to write 0 itself, or the count of
  // the case before would remain.
  int covered = -1;
  const struct {
    // Skipping 5 and copying 15 gives the last 5 bytes of a and all of b. With room for one slice,
    // 25 bytes from 10 cover only the 20 of b, and asking for 40 stops at the 35 there are.
    int copy, cap, skip;
    int n, covered;
    uint8_t* firstBase;
    size_t firstLen;
  } cases[] = {
      {5, 3, 0, 1, 5, a, 5},        {15, 3, 5, 2, 15, a + 5, 5}, {35, 3, 0, 3, 35, a, 10},
      {40, 3, 0, 3, 35, a, 10},     {25, 1, 10, 1, 20, b, 20},   {5, 3, 30, 1, 5, c, 5},
      {5, 3, 35, 0, 0, nullptr, 0}, {0, 3, 0, 0, 0, nullptr, 0}, {5, 0, 0, 0, 0, nullptr, 0},
  };
  for (const auto& k : cases) {
    const int n = CopyIovUpto(k.copy, &covered, t, k.cap, src, 3, k.skip);
    EXPECT_EQ(n, k.n) << k.copy << "@" << k.skip;
    EXPECT_EQ(covered, k.covered) << k.copy << "@" << k.skip;
    // With no slice described, t still holds what an earlier case left there.
    if (n > 0) {
      EXPECT_EQ(t[0].iov_base, k.firstBase);
      EXPECT_EQ(t[0].iov_len, k.firstLen);
    }
  }
}

}  // namespace
}  // namespace qorv::fs::tier
