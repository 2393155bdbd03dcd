// CREATE through libnfs (and, for byte-exact resends, the tests' own ONC client) against the
// NFS server of this process and the simulated cluster: the verifier of EXCLUSIVE in the new
// file's times, what each mode does with a name that exists, the configuration keys, the
// refusals made before the cluster is asked, and a resend answered from the duplicate-request
// cache.
#include <gtest/gtest.h>

#include <cstring>

#include "fs/nfsd/config/Config.h"
#include "fs/proto/fileserver.pb.h"
#include "nfsd_ops/gateway_in_process.h"
#include "tools/onc_client.h"

namespace qorv::fs {
namespace {

using test::Exp;
using test::GatewayInProcess;
using test::Handle;
using test::NfsIdentity;

constexpr uint32_t kFs = 28;
constexpr int kUnchecked = 0, kGuarded = 1, kExclusive = 2;

time_t FrozenClock() { return 1800000000; }

class CreateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_.Reset();
    // A directory of the test's own, which the callers of the tests may write.
    dir0_ = g_.Cluster().MakeDir(g_.Cluster().RootFid(),
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name(),
                                 0777, 500, 100);
    dir_ = g_.HandleOf(dir0_, Exp::Rw);
  }
  void TearDown() override { g_.ExpectIdle(); }

  std::vector<CreateRequest> Creates() {
    std::vector<CreateRequest> out;
    for (const sim::Request& r : g_.Requests(kFs, CreateProc)) {
      CreateRequest q;
      EXPECT_TRUE(r.As(&q));
      out.push_back(q);
    }
    return out;
  }

  // The fid a handle of the reply names.
  static sim::Fid FidOf(const Handle& h) {
    NFSFileHandle fh;
    EXPECT_EQ(h.size(), sizeof fh);
    memcpy(&fh, h.data(), sizeof fh);
    return sim::Fid{fh.cid, fh.cinum, fh.uniq};
  }

  // The fid of a name in the test's directory, as the cluster holds it.
  sim::Fid Named(const std::string& name) {
    std::lock_guard<std::mutex> l(g_.Cluster().model().mu);
    return g_.Cluster().model().Find(dir0_)->entries.at(name).fid;
  }

  GatewayInProcess& g_ = GatewayInProcess::Get();
  sim::Fid dir0_;
  Handle dir_;
};

// The verifier's words, little-endian with the top bit cleared, become mtime and atime; the
// caller owns the file; no mode travels. A resend of the same call (same transaction id, port)
// gets the same bytes, and the file server sees one create.
TEST_F(CreateTest, ExclusiveVerifierAndAResendFromTheCache) {
  SetCacheClock(FrozenClock);
  test::OncClient onc;
  std::string error;
  ASSERT_TRUE(onc.Open(static_cast<uint16_t>(g_.OncPort()), true, true, &error)) << error;
  test::Bytes call = test::CallHeader(0x51A7E001, 100003, 3, 8,
                                      {test::kAuthUnix, test::AuthUnixBody(7, "h", 500, 100)});
  const test::Bytes dir = test::Opaque(dir_);
  call.insert(call.end(), dir.begin(), dir.end());
  const test::Bytes name = test::Opaque({'e', 'x', 'c', 'l'});
  call.insert(call.end(), name.begin(), name.end());
  test::PutWord(&call, kExclusive);
  for (uint8_t b : {0x01, 0x00, 0x00, 0x80, 0x02, 0x00, 0x00, 0x00}) call.push_back(b);

  const test::Bytes first = onc.Call(call);
  ASSERT_GE(first.size(), 32u);
  // Record mark, xid, REPLY, MSG_ACCEPTED, an empty verifier, SUCCESS, then NFS3_OK.
  EXPECT_EQ(test::HexText(test::Bytes(first.begin() + 24, first.begin() + 32)),
            "00000000 00000000");
  const test::Bytes again = onc.Call(call);
  EXPECT_EQ(test::HexText(again), test::HexText(first));
  SetCacheClock(nullptr);

  const std::vector<CreateRequest> creates = Creates();
  ASSERT_EQ(creates.size(), 1u);
  const SetattrMsg& s = creates[0].sattr();
  EXPECT_EQ(creates[0].name(), "excl");
  EXPECT_TRUE(creates[0].needrespattrs());
  EXPECT_EQ(s.mtime().sec(), 1u);
  EXPECT_EQ(s.mtime().husec(), 0u);
  EXPECT_EQ(s.atime().sec(), 2u);
  EXPECT_EQ(s.atime().husec(), 0u);
  EXPECT_FALSE(s.has_mode());
  EXPECT_EQ(s.uid(), 500u);
  EXPECT_EQ(s.gid(), 100u);
  EXPECT_FALSE(s.has_chunksize());
  EXPECT_FALSE(s.has_cancompress());
  EXPECT_EQ(creates[0].creds().uid(), 500u);
}

TEST_F(CreateTest, ANewFileAndTheNamesThatExist) {
  auto c = g_.Client(NfsIdentity::Unix(500, 100));
  const test::Sattr mode0640 = test::Sattr().Mode(0640);

  // A new file: its handle, its attributes, the directory's after attributes.
  const test::CreateReply made = c->Create(dir_, "new", kUnchecked, mode0640);
  ASSERT_EQ(made.rpcError, "");
  ASSERT_EQ(made.status, test::kOk);
  ASSERT_TRUE(made.hasHandle);
  EXPECT_EQ(FidOf(made.handle), Named("new"));
  ASSERT_TRUE(made.hasAttr);
  EXPECT_EQ(made.attr.mode, 0640u);
  EXPECT_EQ(made.attr.uid, 500u);
  EXPECT_EQ(made.attr.gid, 100u);
  EXPECT_TRUE(made.dirWcc.hasAfter);
  EXPECT_EQ(c->Getattr(made.handle).status, test::kOk);
  EXPECT_EQ(Creates().back().sattr().uid(), 500u);  // the caller's ids where none were set

  g_.Cluster().MakeFile(dir0_, "old", "hello", 0644, 500, 100);
  struct Case {
    const char* what;
    int mode;
    test::Sattr sattr;
    int status;
    std::string content;  // of "old" afterwards
    uint32_t fileMode;
  } cases[] = {
      {"GUARDED refuses", kGuarded, mode0640, test::kExist, "hello", 0644},
      {"UNCHECKED without attributes answers the file", kUnchecked, test::Sattr(), test::kOk,
       "hello", 0644},
      {"UNCHECKED applies the attributes, size included", kUnchecked,
       test::Sattr().Mode(0600).Size(2), test::kOk, "he", 0600},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    const test::CreateReply r = c->Create(dir_, "old", k.mode, k.sattr);
    ASSERT_EQ(r.rpcError, "");
    EXPECT_EQ(r.status, k.status);
    const sim::Fid old = Named("old");
    EXPECT_EQ(g_.Cluster().ReadFile(old), k.content);
    if (k.status == test::kOk) {
      ASSERT_TRUE(r.hasHandle);
      EXPECT_EQ(FidOf(r.handle), old);
      ASSERT_TRUE(r.hasAttr);
      EXPECT_EQ(r.attr.mode, k.fileMode);
      EXPECT_EQ(r.attr.size, k.content.size());
    } else {
      EXPECT_FALSE(r.dirWcc.hasBefore);
      EXPECT_FALSE(r.dirWcc.hasAfter);
    }
  }

  // EXCLUSIVE: the same verifier again finds its own file; another verifier does not.
  const std::string verf("\x11\x22\x33\x44\x55\x66\x77\x08", 8);
  const test::CreateReply x1 = c->Create(dir_, "x", kExclusive, {}, verf);
  ASSERT_EQ(x1.status, test::kOk);
  const test::CreateReply x2 = c->Create(dir_, "x", kExclusive, {}, verf);
  EXPECT_EQ(x2.status, test::kOk);
  EXPECT_EQ(x2.handle, x1.handle);
  std::string other = verf;
  other[0] ^= 1;
  EXPECT_EQ(c->Create(dir_, "x", kExclusive, {}, other).status, test::kExist);
  EXPECT_EQ(c->Create(dir_, "x", kGuarded, {}).status, test::kExist);
}

// Refused before the cluster is asked: special names, the "/qorv" root, a bad handle; a
// read-only export is refused by the binding step.
TEST_F(CreateTest, Refusals) {
  auto c = g_.Client();
  const Handle qorvRoot =
      GatewayInProcess::HandleBytes(g_.RootClusterId(), 0, 0, 0, F_QorvClusterRoot);
  struct Case {
    const char* what;
    Handle dir;
    std::string name;
    int status;
  } cases[] = {
      {".dfs_attributes", dir_, ".dfs_attributes", test::kPerm},
      {".tier_attributes", dir_, ".tier_attributes", test::kPerm},
      {"in /qorv", qorvRoot, "f", test::kPerm},
      {"a 19-byte handle", Handle(dir_.begin(), dir_.end() - 1), "f", test::kBadHandle},
      {"a read-only export", g_.HandleOf(dir0_, Exp::Ro), "f", test::kRofs},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(c->Create(k.dir, k.name, kUnchecked, test::Sattr().Mode(0644)).status, k.status);
  }
  EXPECT_TRUE(Creates().empty());
}

// The file server's refusals, mapped; each one reply with an empty dir_wcc.
TEST_F(CreateTest, FileServerStatuses) {
  auto c = g_.Client(NfsIdentity::Unix(500, 100));
  struct Case {
    int fileServerStatus;
    int nfsStatus;
  } cases[] = {{13, 13}, {28, 28}, {2, 2}, {12345, test::kServerFault}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.fileServerStatus);
    sim::Fault fault;
    fault.program = kFs;
    fault.procedure = CreateProc;
    fault.value = k.fileServerStatus;
    g_.Cluster().Faults().Add(fault);
    const test::CreateReply r = c->Create(dir_, "f", kGuarded, test::Sattr().Mode(0644));
    EXPECT_EQ(r.status, k.nfsStatus);
    EXPECT_FALSE(r.dirWcc.hasBefore);
    EXPECT_FALSE(r.dirWcc.hasAfter);
  }
  EXPECT_EQ(Creates().size(), 4u);
}

TEST_F(CreateTest, ChunkSizeAndCompressionFromTheConfiguration) {
  auto c = g_.Client();
  struct Case {
    const char* chunk;       // nullptr: unset
    const char* compression;
    bool hasChunk;
    uint64_t chunkSize;
    bool hasCompress;
    bool canCompress;
  } cases[] = {
      {"8388608", "false", true, 8388608, true, false},
      {"8388608", "TRUE", true, 8388608, true, true},
      {nullptr, "yes", false, 0, true, false},
  };
  int n = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.compression);
    g_.Q3().OnQueue3([&] {
      Config::Setup("/nonexistent/shareway.conf");  // every key unset
      if (k.chunk != nullptr) Config::PopulateConfig("ChunkSize", k.chunk, Config::ChunkSize);
      Config::PopulateConfig("Compression", k.compression, Config::Compression);
    });
    const std::string name = "cfg" + std::to_string(n++);
    EXPECT_EQ(c->Create(dir_, name, kGuarded, test::Sattr().Mode(0644)).status, test::kOk);
    const SetattrMsg s = Creates().back().sattr();
    EXPECT_EQ(s.has_chunksize(), k.hasChunk);
    EXPECT_EQ(s.chunksize(), k.hasChunk ? k.chunkSize : 0);
    EXPECT_EQ(s.has_cancompress(), k.hasCompress);
    if (k.hasCompress) {
      EXPECT_EQ(s.cancompress(), k.canCompress);
    }
  }
  g_.Q3().OnQueue3([] { Config::Setup("/nonexistent/shareway.conf"); });
}

}  // namespace
}  // namespace qorv::fs
