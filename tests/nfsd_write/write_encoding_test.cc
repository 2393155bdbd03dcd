// The encoding of WRITE pieces, decoded by the simulated file server's own decoder (its
// decompressors, its checksum, OpenSSL): the cluster and block walk on the chunk offset, the
// cluster that goes plain with `compressfailed`, checksums at their alignment, the compressor
// type, the encrypted payload with a data key per piece, an encryption that fails, and where
// the job runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "compress/sample_blocks.h"
#include "fs/nfsd/ops/WriteEncoding.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "sim/sim_blocks.h"
#include "sim/sim_services.h"

namespace qorv::fs::ops {
namespace {

using testing::Bytes;
using Q = GlobalDispatch::CpuQid;

constexpr int kInstance = 1;

struct Block {
  uint32_t length;
  bool compressed;
  bool failed;
};

// One piece encoded, its outcome and what the file server decodes of it.
struct Encoded {
  WriteFileRequest req;
  WriteEncoding enc;
  int code = -1;
  bool inline_ = false;
  std::vector<Block> blocks;
  std::string payload;  // the bytes on the wire
};

class WriteEncodingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GlobalDispatch::SetMyCpuQid(Q::CpuQ_FS, kInstance); }

  static void Done(void* arg, int code) { static_cast<Encoded*>(arg)->code = code; }

  // Encodes data at chunk offset off; runs the dispatch loop until the completion came.
  static void Encode(Encoded* e, const Bytes& data, uint64_t off, bool compressable,
                     uint8_t type, bool cipher, Compression* pool) {
    e->req.mutable_fid()->set_cid(2049);
    e->req.set_count(static_cast<uint32_t>(data.size()));
    e->req.set_offset(off);
    e->enc.req = &e->req;
    e->enc.compressable = compressable;
    e->enc.compressorType = type;
    e->enc.cipherData = cipher;
    e->enc.iovIn = {const_cast<uint8_t*>(data.data()), data.size()};
    ASSERT_EQ(StartWriteEncoding(&e->enc, pool, Done, e), 0);
    e->inline_ = e->code != -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (e->code == -1 && std::chrono::steady_clock::now() < deadline) {
      g_Dispatch.Dispatch(false);
    }
    ASSERT_NE(e->code, -1);
    for (const WriteRequestBlockInfo& b : e->req.blockinfo()) {
      e->blocks.push_back({b.length(), b.iscompressed(), b.compressfailed()});
    }
    int n = 0;
    const struct iovec* v = SendVectors(e->enc, &n);
    for (int k = 0; k < n; ++k) e->payload.append(static_cast<const char*>(v[k].iov_base), v[k].iov_len);
  }

  // The file server's reading of the piece: true when it adds up to exactly data.
  static void ExpectDecodes(const Encoded& e, const Bytes& data) {
    std::string plain, why;
    ASSERT_TRUE(sim::DecodeWrite(e.req, e.payload, &plain, &why)) << why;
    EXPECT_EQ(plain, std::string(data.begin(), data.end()));
  }

  static std::vector<Block> Repeat(Block b, int n) { return std::vector<Block>(n, b); }

  Compression inline_;  // no worker threads
};

bool operator==(const Block& a, const Block& b) {
  return a.length == b.length && a.compressed == b.compressed && a.failed == b.failed;
}
void PrintTo(const Block& b, std::ostream* os) {
  *os << "{" << b.length << (b.compressed ? " compressed" : "") << (b.failed ? " failed" : "")
      << "}";
}

TEST_F(WriteEncodingTest, BlocksOnTheChunkOffset) {
  const Bytes text = testing::TextLike(131072, 7);
  const Bytes noise = testing::RandomBytes(131072, 9);
  const Bytes small = testing::TextLike(4096, 3);
  struct Case {
    const char* what;
    const Bytes* data;
    uint64_t off;
    uint8_t type;
    uint32_t wantType;
    // Expected blocks: plain ones by length; compressed ones only flagged (their lengths are
    // the compressor's).
    std::vector<Block> plainPrefix;
    int compressedAfter;
  } cases[] = {
      {"past the first 64 KiB: 16 blocks compressed", &text, 65536, 2, 2, {}, 16},
      {"from 0: the first cluster plain, the second compressed", &text, 0, 3, 3,
       Repeat({8192, false, false}, 8), 8},
      {"incompressible: each cluster plain, every block marked", &noise, 65536, 2, 2,
       Repeat({8192, false, true}, 16), 0},
      {"compressor type 0 travels as 1", &text, 65536, 0, 1, {}, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Encoded e;
    Encode(&e, *c.data, c.off, true, c.type, false, &inline_);
    EXPECT_EQ(e.code, 0);
    EXPECT_EQ(e.req.compressortype(), c.wantType);
    ASSERT_EQ(e.blocks.size(), c.plainPrefix.size() + static_cast<size_t>(c.compressedAfter));
    for (size_t i = 0; i < c.plainPrefix.size(); ++i) EXPECT_EQ(e.blocks[i], c.plainPrefix[i]) << i;
    for (size_t i = c.plainPrefix.size(); i < e.blocks.size(); ++i) {
      EXPECT_TRUE(e.blocks[i].compressed) << i;
      EXPECT_FALSE(e.blocks[i].failed) << i;
      EXPECT_LT(e.blocks[i].length, 8192u) << i;
    }
    EXPECT_FALSE(e.req.has_encryptedlength());
    ExpectDecodes(e, *c.data);
    ReleaseWriteEncoding(&e.enc);
  }

  // A short piece inside a block: 3728 bytes at alignment 4464 (70000 mod 8192), then 368 at 0;
  // their checksums are checked at those offsets by the decoder.
  Encoded e;
  Encode(&e, small, 70000, false, 2, false, &inline_);
  EXPECT_TRUE(e.inline_);
  EXPECT_EQ(e.blocks, (std::vector<Block>{{3728, false, false}, {368, false, false}}));
  EXPECT_EQ(e.req.blockinfo(0).crc(), sim::ByteChecksum(small.data(), 3728, 4464));
  EXPECT_EQ(e.req.blockinfo(1).crc(), sim::ByteChecksum(small.data() + 3728, 368, 0));
  EXPECT_EQ(e.enc.sndIov[0].iov_base, small.data());  // plain bytes are never copied
  ExpectDecodes(e, small);
  ReleaseWriteEncoding(&e.enc);
}

TEST_F(WriteEncodingTest, CompressFlagsOfThePieces) {
  constexpr uint32_t kChunk = 1u << 26;
  struct Case {
    const char* what;
    bool fileCompressed;
    std::vector<std::pair<uint64_t, uint32_t>> pieces;  // cOffset, cCount
    std::vector<bool> want;
  } cases[] = {
      {"a whole piece past the first 64 KiB", true, {{65536, 131072}}, {true}},
      {"ending inside the first 64 KiB", true, {{0, 65536}}, {false}},
      {"ending just past it", true, {{1, 65536}}, {true}},
      {"shorter than a block", true, {{70000, 8191}}, {false}},
      {"a short piece at a chunk's end stops the next one too", true,
       {{kChunk - 4096, 4096}, {0, 126976}}, {false, false}},
      {"a piece that fails stops the ones after it", true,
       {{kChunk - 65536, 65536}, {0, 65536}}, {true, false}},
      {"a file that is not compressed", false, {{65536, 131072}}, {false}},
  };
  const Bytes data(262144, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<PieceSlice> p(c.pieces.size());
    for (size_t i = 0; i < p.size(); ++i) {
      p[i].cOffset = c.pieces[i].first;
      p[i].cCount = c.pieces[i].second;
    }
    SetupChunkBuffers(data.data(), c.fileCompressed, p.data(), static_cast<int>(p.size()));
    size_t at = 0;
    for (size_t i = 0; i < p.size(); ++i) {
      EXPECT_EQ(p[i].compressable, c.want[i]) << i;
      EXPECT_EQ(p[i].iovIn.iov_base, data.data() + at) << i;
      EXPECT_EQ(p[i].iovIn.iov_len, p[i].cCount) << i;
      at += p[i].cCount;
    }
  }
}

TEST_F(WriteEncodingTest, EncryptedPayloadWithAKeyPerPiece) {
  const Bytes text = testing::TextLike(131072, 11);
  Encoded a, b;
  Encode(&a, text, 0, false, 2, true, &inline_);
  Encode(&b, text, 0, false, 2, true, &inline_);
  for (Encoded* e : {&a, &b}) {
    EXPECT_EQ(e->code, 0);
    EXPECT_EQ(e->req.encryptedlength(), 131104u);
    ASSERT_EQ(e->enc.ncvecs, 2);  // one cipher buffer, then the 32 bytes of IV and tag
    EXPECT_EQ(e->enc.cvec[0].iov_len, 131072u);
    EXPECT_EQ(e->enc.cvec[1].iov_len, 32u);
    EXPECT_EQ(e->req.datakey().key().size(), 32u);
    EXPECT_NE(e->payload.substr(16, 64), std::string(text.begin(), text.begin() + 64));
    ExpectDecodes(*e, text);
  }
  EXPECT_NE(a.req.datakey().key(), b.req.datakey().key());

  // Compressed and encrypted: the payload is the blocks as sent, enciphered whole.
  Encoded c;
  Encode(&c, text, 65536, true, 1, true, &inline_);
  EXPECT_EQ(c.req.encryptedlength(), c.enc.totalCompressedLen + 32u);
  EXPECT_EQ(c.enc.ncvecs, 1);
  ExpectDecodes(c, text);

  // Released: the key is wiped and gone from the request.
  ReleaseWriteEncoding(&a.enc);
  EXPECT_FALSE(a.req.has_datakey());
  ReleaseWriteEncoding(&b.enc);
  ReleaseWriteEncoding(&c.enc);
}

TEST_F(WriteEncodingTest, AFailedEncryptionSendsNothing) {
  const Bytes text = testing::TextLike(8192, 5);
  Encoded e;
  e.req.mutable_datakey()->set_key("short");  // the cipher refuses a key of 5 bytes
  Encode(&e, text, 0, false, 2, true, &inline_);
  EXPECT_EQ(e.code, 5);
  EXPECT_TRUE(e.payload.empty());
  EXPECT_FALSE(e.req.has_encryptedlength());
  ReleaseWriteEncoding(&e.enc);
}

TEST_F(WriteEncodingTest, OnlyPlainPiecesRunInlineWhenWorkersExist) {
  static Compression* pool = [] {
    auto* p = new Compression();  // its threads live until the process ends
    p->Initialize(2, kInstance);
    return p;
  }();
  const Bytes text = testing::TextLike(131072, 13);
  struct Case {
    const char* what;
    bool compressable, cipher, wantInline;
  } cases[] = {
      {"plain", false, false, true},
      {"compressed", true, false, false},
      {"encrypted", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Encoded e;
    Encode(&e, text, 65536, c.compressable, 2, c.cipher, pool);
    EXPECT_EQ(e.inline_, c.wantInline);
    EXPECT_EQ(e.code, 0);
    ExpectDecodes(e, text);
    ReleaseWriteEncoding(&e.enc);
  }
}

}  // namespace
}  // namespace qorv::fs::ops
