// The data path of the file servers and the tiering gateway, with the project's compressors,
// checksum and cipher on the client's side: read replies in every form decode to the file's
// bytes, written data is checked before it is stored, chunks are mapped and allocated, purged
// clusters are scanned, located and read by fragment or whole, and damaged replies show.
#include <functional>
#include <random>

#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"
#include "fs/common/security/security.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/kelvgateway.pb.h"
#include "sim/sim_test_util.h"

namespace qorv::fs::sim {
namespace {

namespace kg = ::qorv::fs::kelvgateway;

const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The project's checksum of len bytes at p that stand at position align of their block.
uint32_t Checksum(const char* p, size_t len, int align) {
  // ComputeUnalign takes a base pointer and a position in it, so the data is put behind align
  // filler bytes: for align 4464 it starts at index 4464 of the copy, and the filler itself is not
  // summed.
  std::string at(static_cast<size_t>(align), '\0');
  at.append(p, len);
  return XorCrc32::ComputeUnalign(U8(at), align, static_cast<int>(len));
}

// Bytes that compress in places: runs of text with random stretches.
std::string Content(size_t n, uint32_t seed) {
  // The generator is seeded by the caller, so the same n and seed give the same bytes, and tests
  // can compare against a second call or a kept copy.
  std::mt19937 rng(seed);
  std::string s;
  while (s.size() < n) {
    // About one round in three adds 50 random bytes, the others a line of text. The last round may
    // overshoot n, which the resize cuts off.
    if (rng() % 3 == 0) {
      for (int i = 0; i < 50; ++i) s.push_back(static_cast<char>(rng()));
    } else {
      s += "cluster block " + std::to_string(rng() % 100) + " of the simulated file\n";
    }
  }
  s.resize(n);
  return s;
}

std::string Decrypt(const std::string& key, const std::string& payload, int* err) {
  Key k;
  k.set_key(key);
  // A payload shorter than IV and tag gets an empty buffer; without the test the unsigned
  // subtraction would wrap to a huge size. A payload of 131104 bytes gets 131072.
  std::string out(payload.size() >= 32 ? payload.size() - 32 : 0, '\0');
  int n = 0;
  *err = Security::Decrypt(&k, U8(payload), static_cast<int>(payload.size()),
                           reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(out.size()),
                           &n);
  return out;
}

// A read reply's data, decoded as the gateway decodes it, with the project's code.
bool DecodeRead(uint64_t offset, const ReadFileResponse& r, const std::string& data,
                std::string* plain, std::string* why) {
  // Works from the outside in: decrypt, then for each block check the checksum and decompress.
  // Blocks are appended, so *plain must be empty on entry.
  std::string payload = data;
  // Decryption comes first because block lengths and checksums describe the payload without its 32
  // bytes of IV and tag.
  if (r.has_encryptedlength()) {
    int err = 0;
    payload = Decrypt(r.datakey().key(), data, &err);
    if (err != 0) {
      *why = "decrypt " + std::to_string(err);
      return false;
    }
  }
  if (r.blockinfo_size() == 0) {
    *plain = payload;
  } else {
    size_t p = 0;
    for (int i = 0; i < r.blockinfo_size(); ++i) {
      const ReadResponseBlockInfo& b = r.blockinfo(i);
      // Tested before the checksum so that a wrong length cannot lead the read past the payload.
      // With two blocks of 8192 and 16383 bytes of data, block 1 would need 16384 and fails here.
      if (p + b.length() > payload.size()) {
        *why = "short data";
        return false;
      }
      // Only the first block can begin inside an 8 KiB block; later ones start on the grid. Offset
      // 75536 gives 75536 - 9 x 8192 = 1808.
      const int align = i == 0 ? static_cast<int>(offset % 8192) : 0;
      // The checksum covers the bytes as sent, so it is checked before decompression.
      if (Checksum(payload.data() + p, b.length(), align) != b.crc()) {
        *why = "checksum of block " + std::to_string(i);
        return false;
      }
      // A compressed block stands for a full 8192 bytes, and anything else is an error. A reply
      // without a type is taken as type 0, LZF, which is how the older read procedure answers.
      if (b.iscompressed()) {
        std::string out(8192, '\0');
        struct iovec in = {payload.data() + p, b.length()};
        const int n = Compressor::Decompress(b.has_compressortype() ? b.compressortype() : 0, &in,
                                             1, reinterpret_cast<uint8_t*>(out.data()), 8192,
                                             nullptr);
        if (n != 8192) {
          *why = "decompress";
          return false;
        }
        *plain += out;
      } else {
        plain->append(payload, p, b.length());
      }
      p += b.length();
    }
  }
  // Catches a reply whose blocks are each sound but do not add up to the count it states. Payload
  // left over behind the last described block is not noticed.
  if (plain->size() != r.count()) {
    *why = "count " + std::to_string(r.count()) + " but " + std::to_string(plain->size());
    return false;
  }
  return true;
}

// Gives each test a root file of 266608 bytes on a cluster with 1 MiB chunks, and a way to read it
// over RPC. The file fits in chunk 0, whose fid answers for offsets from 65536 on, while the
// file's own fid holds the 64 KiB before that.
class SimData : public SimTest {
 protected:
  void SetUp() override {
    SimTest::SetUp();
    {
      // The lock has its own scope because RootFid, MakeFile and ChunkOf below take the same
      // mutex. The chunk size is set before the file is made, as the chunk indexes in the tests
      // count on 1 MiB.
      std::lock_guard<std::mutex> l(cluster_.model().mu);
      cluster_.model().defaultChunkSize = 1 << 20;
    }
    root_ = cluster_.RootFid();
    // 196608 + 70000 = 266608 bytes: four whole 64 KiB clusters and 4464 bytes of a fifth, so that
    // the file ends off the 8 KiB grid.
    content_ = Content(3 * 65536 + 70000, 11);
    file_ = cluster_.MakeFile(root_, "data", content_);
    chunk0_ = cluster_.ChunkOf(file_, 0);
    ASSERT_FALSE(chunk0_.IsZero());
  }
  // Reads count bytes at offset of a fid (the file's bytes at the chunk's place).
  Answer<ReadFileResponse> Read(const Fid& fid, uint64_t offset, uint32_t count,
                                uint32_t proc = FileReadMCProc) {
    ReadFileRequest q;
    *q.mutable_fid() = Msg(fid);
    q.set_offset(offset);
    q.set_count(count);
    q.set_needrespattrs(true);
    // 3 is ZLIB, the highest type, so the server may answer in whatever form the test has set. The
    // older procedure is sent without this field.
    if (proc == FileReadMCProc) q.set_maxcompressortype(3);
    *q.mutable_creds() = Creds(0);
    // ServersOf lists the master first, so back() is a replica whenever the container has more
    // than one copy.
    return Ask<ReadFileResponse>(ToServer(cluster_.ServersOf(fid.cid).back()), 28, proc, q);
  }
  Fid root_;
  Fid file_;
  Fid chunk0_;
  std::string content_;
};

TEST_F(SimData, ReadsInEveryFormDecodeToTheFilesBytes) {
  struct Case {
    const char* what;
    ReadForm form;
    uint32_t proc;
    uint64_t offset;  // in chunk 0 (file offsets from 65536 on)
    uint32_t count;
  };
  // In each form the middle number is the compressor, -1 for none, and the last value asks for
  // encryption. The read at 65536 + 10000 starts 1808 bytes into its block and so tests the
  // alignment of the first checksum.
  const Case cases[] = {
      {"raw bytes", {false, -1, false}, 122, 65536, 131072},
      {"checksummed blocks", {true, -1, false}, 122, 65536, 131072},
      {"checksummed from inside a block", {true, -1, false}, 122, 65536 + 10000, 30000},
      {"LZF blocks", {true, 1, false}, 122, 65536, 131072},
      {"LZ4 blocks", {true, 2, false}, 122, 65536, 131072},
      {"ZLIB blocks", {true, 3, false}, 122, 65536, 131072},
      {"ZLIB asked by the older procedure: LZF, no type", {true, 3, false}, 22, 65536, 131072},
      {"encrypted compressed blocks", {true, 2, true}, 122, 65536, 131072},
      {"encrypted raw bytes", {false, -1, true}, 122, 65536, 131072},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set for the whole cluster and left in place, so each case has to set its own form before it
    // reads.
    cluster_.SetReadForm(c.form);
    auto a = Read(chunk0_, c.offset, c.count, c.proc);
    ASSERT_EQ(a.err, 0);
    ASSERT_EQ(a.reply.status(), 0);
    EXPECT_EQ(a.reply.count(), c.count);
    EXPECT_EQ(a.reply.attr().size(), content_.size());
    std::string plain;
    std::string why;
    ASSERT_TRUE(DecodeRead(c.offset, a.reply, a.data, &plain, &why)) << why;
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two strings of up to 128 KiB
    // of binary data.
    EXPECT_TRUE(plain == content_.substr(c.offset, c.count));
    bool compressed = false;
    for (const ReadResponseBlockInfo& b : a.reply.blockinfo()) {
      // One compressed block is enough, since blocks with many random bytes may be sent plain
      // under any compressor.
      compressed |= b.iscompressed();
      if (c.proc == FileReadProc) {
        EXPECT_FALSE(b.has_compressortype());
      }
    }
    EXPECT_EQ(compressed, c.form.compressor >= 0);
    EXPECT_EQ(a.reply.has_encryptedlength(), c.form.encrypt);
  }
  // The end of the file: a short count and eof; the primary fid holds the first 64 KiB.
  cluster_.SetReadForm(ReadForm{});
  // The read starts at 266508, so 100 of the 4096 bytes asked for are left.
  auto tail = Read(chunk0_, content_.size() - 100, 4096);
  EXPECT_EQ(tail.reply.count(), 100u);
  EXPECT_TRUE(tail.reply.eof());
  // The file's own fid ends at 65536 while the file goes on in chunk 0, so the count is cut short
  // without eof being set.
  auto head = Read(file_, 0, 131072);
  EXPECT_EQ(head.reply.count(), 65536u);
  EXPECT_FALSE(head.reply.eof());
  EXPECT_FALSE(head.reply.islastfilelet());
}

// Blocks are encoded once and kept: a read after the bytes changed (a write over them, a
// truncation) must not answer from what was kept.
TEST_F(SimData, ReadsFollowChangedBytes) {
  const uint64_t at = 65536;
  const uint32_t count = 131072;
  std::string expect = content_;
  // Edits the model directly under its lock, without a write request. An ASSERT in here ends only
  // the lambda, not the test.
  auto change = [&](const std::function<void(Model&, Inode&)>& edit) {
    Model& m = cluster_.model();
    std::lock_guard<std::mutex> l(m.mu);
    Inode* f = m.Find(file_);
    ASSERT_NE(f, nullptr);
    edit(m, *f);
  };
  // Captures expect by reference, so each call compares with the bytes as the test last left them,
  // once as checksummed and once as LZ4 blocks.
  auto readAll = [&](const char* when) {
    for (const ReadForm form : {ReadForm{true, -1, false}, ReadForm{true, 2, false}}) {
      SCOPED_TRACE(std::string(when) + (form.compressor < 0 ? ", checksummed" : ", LZ4"));
      cluster_.SetReadForm(form);
      auto a = Read(chunk0_, at, count);
      ASSERT_EQ(a.reply.status(), 0);
      std::string plain;
      std::string why;
      ASSERT_TRUE(DecodeRead(at, a.reply, a.data, &plain, &why)) << why;
      EXPECT_TRUE(plain == expect.substr(at, count));
    }
  };
  readAll("first");
  // The first round lets the blocks be encoded, the second can be answered from what was kept;
  // both must match.
  readAll("again");
  const std::string fresh = Content(count, 99);
  change([&](Model& m, Inode& f) { m.WriteFile(f, at, fresh); });
  expect.replace(at, count, fresh);
  readAll("after a write");
  change([&](Model& m, Inode& f) {
    // Cuts the file at 70536. Writing at 1048586 makes it longer than before, so the read still
    // gets its full count, and a stale block would show as old bytes where zeros belong.
    m.Truncate(f, at + 5000);
    m.WriteFile(f, (1 << 20) + 10, "tail");  // in the next chunk: the size grows back
  });
  expect.resize(at + 5000);
  // The gap reads as zeros: of the 131072 bytes compared, the first 5000 are from the last write
  // and 126072 are zero.
  expect.resize((1 << 20) + 10, '\0');
  expect += "tail";
  readAll("after a truncation");
}

// What the gateway writes, encoded by the project's compressors, checksum and cipher, is
// stored; anything that does not add up is refused with 5 and stores nothing.
TEST_F(SimData, WrittenDataIsCheckedBeforeItIsStored) {
  const std::string fresh = Content(131072, 99);
  // Blocks on the 8 KiB grid of chunk offset 65536: compressed where the project's LZ4 shrinks
  // a block, plain otherwise.
  auto encode = [&](const std::string& plain, uint64_t offset, WriteFileRequest* q) {
    std::string payload;
    // Each step hands over 8192 bytes, so plain has to be a multiple of that; 131072 bytes give 16
    // blocks.
    for (size_t i = 0; i < plain.size(); i += 8192) {
      WriteRequestBlockInfo* b = q->add_blockinfo();
      std::string comp(8192, '\0');
      struct iovec ov = {comp.data(), comp.size()};
      uint16_t len = 0;
      uint32_t crc = 0;
      // A result other than 0 means the block is sent plain. Otherwise comp holds len bytes of
      // use, and crc is the checksum of those compressed bytes.
      if (Compressor::Compress(2, U8(plain) + i, 8192, &ov, 1, &len, &crc, nullptr) == 0) {
        b->set_iscompressed(true);
        b->set_length(len);
        b->set_crc(crc);
        payload.append(comp, 0, len);
      } else {
        b->set_iscompressed(false);
        b->set_length(8192);
        b->set_crc(XorCrc32::ComputeUnalign(U8(plain) + i, 0, 8192));
        payload.append(plain, i, 8192);
      }
    }
    q->set_compressortype(2);
    *q->mutable_fid() = Msg(chunk0_);
    q->set_offset(offset);
    // The count is the length of the plain data, not of the payload, which is shorter once blocks
    // are compressed.
    q->set_count(static_cast<uint32_t>(plain.size()));
    q->set_needrespattrs(true);
    *q->mutable_creds() = Creds(0);
    return payload;
  };
  RpcBinding* master = ToMaster(chunk0_.cid);
  // damage runs after encoding and may change the request, the data or both; stored says whether
  // the write must still take effect.
  struct Case {
    const char* what;
    std::function<void(WriteFileRequest*, std::string*)> damage;
    bool stored;
  };
  const Case cases[] = {
      {"as encoded", [](WriteFileRequest*, std::string*) {}, true},
      {"encrypted",
       [](WriteFileRequest* q, std::string* data) {
         Key k;
         k.set_key(RandomKey());
         // Encryption wraps the finished payload: it grows by 32 bytes, while the block lengths
         // and checksums in the request go on describing what is inside.
         std::string out(data->size() + 32, '\0');
         int n = 0;
         ASSERT_EQ(Security::Encrypt(&k, U8(*data), static_cast<int>(data->size()),
                                     reinterpret_cast<uint8_t*>(out.data()),
                                     static_cast<int>(out.size()), &n),
                   0);
         *data = out;
         q->set_encryptedlength(static_cast<uint32_t>(n));
         *q->mutable_datakey() = k;
       },
       true},
      {"a wrong checksum",
       [](WriteFileRequest* q, std::string*) {
         // The data stays intact and only the stated checksum of block 3 is off, so the refusal
         // has to come from the comparison itself.
         q->mutable_blockinfo(3)->set_crc(q->blockinfo(3).crc() ^ 1);
       },
       false},
      {"a flipped data bit", [](WriteFileRequest*, std::string* d) { (*d)[100] ^= 1; }, false},
      {"data short of its blocks", [](WriteFileRequest*, std::string* d) { d->pop_back(); },
       false},
      {"data beyond its blocks", [](WriteFileRequest*, std::string* d) { d->push_back('x'); },
       false},
      {"a payload with a wrong tag",
       [](WriteFileRequest* q, std::string* data) {
         Key k;
         k.set_key(RandomKey());
         std::string out(data->size() + 32, '\0');
         int n = 0;
         Security::Encrypt(&k, U8(*data), static_cast<int>(data->size()),
                           reinterpret_cast<uint8_t*>(out.data()), static_cast<int>(out.size()),
                           &n);
         // The last byte belongs to the tag, so the ciphertext is untouched and only the tag check
         // can tell.
         out.back() ^= 1;
         *data = out;
         q->set_encryptedlength(static_cast<uint32_t>(n));
         *q->mutable_datakey() = k;
       },
       false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.what);
    // Each case writes different bytes, from seeds 100, 101 and so on, so data left by an earlier
    // case cannot pass for a successful write.
    std::string plain = Content(131072, 100 + static_cast<uint32_t>(i));
    const std::string before = cluster_.ReadFile(file_);
    WriteFileRequest q;
    std::string data = encode(plain, 65536, &q);
    c.damage(&q, &data);
    auto a = Ask<WriteFileResponse>(master, 28, FileWriteMCProc, q, data);
    ASSERT_EQ(a.err, 0);
    const std::string after = cluster_.ReadFile(file_);
    if (c.stored) {
      EXPECT_EQ(a.reply.status(), 0);
      EXPECT_EQ(a.reply.count(), plain.size());
      // The write covers 65536 to 196607, inside the file, so the size before it is the same in
      // every case that is stored.
      EXPECT_EQ(a.reply.preopattr().size(), content_.size());
      EXPECT_TRUE(after.substr(65536, plain.size()) == plain);
    } else {
      EXPECT_EQ(a.reply.status(), kEIO);
      EXPECT_TRUE(after == before);
      // The last matching request is the one just sent; a refused write must also leave its reason
      // in the record.
      const std::vector<Request> seen = cluster_.Record().Find(RequestFilter::Of(28, FileWriteMCProc));
      EXPECT_FALSE(seen.back().note.empty());
    }
  }
  // A plain block off the grid: the first block of a write at chunk offset 70000 must end at
  // the next 8 KiB boundary (3728 bytes, checksum aligned at 4464).
  const std::string small = Content(4096, 7);
  WriteFileRequest q;
  *q.mutable_fid() = Msg(chunk0_);
  q.set_offset(70000);
  q.set_count(4096);
  *q.mutable_creds() = Creds(0);
  // The second block holds the remaining 4096 - 3728 = 368 bytes and starts on the grid, so its
  // checksum is aligned at 0.
  for (auto [from, len] : {std::pair<int, int>{0, 3728}, {3728, 368}}) {
    WriteRequestBlockInfo* b = q.add_blockinfo();
    b->set_iscompressed(false);
    b->set_length(static_cast<uint32_t>(len));
    b->set_crc(Checksum(small.data() + from, static_cast<size_t>(len), from == 0 ? 70000 % 8192 : 0));
  }
  EXPECT_EQ(Ask<WriteFileResponse>(master, 28, FileWriteProc, q, small).reply.status(), 0);
  EXPECT_EQ(cluster_.ReadFile(file_).substr(70000, 4096), small);
  // The lengths still add up to 4096, but the first block would now cross the 8 KiB boundary at
  // 73728, so a check of the total alone would miss it.
  q.mutable_blockinfo(0)->set_length(4096);
  q.mutable_blockinfo(1)->set_length(0);
  EXPECT_EQ(Ask<WriteFileResponse>(master, 28, FileWriteProc, q, small).reply.status(), kEIO);
}

TEST_F(SimData, ChunkFidsAreMappedAndAllocated) {
  RpcBinding* fs = ToMaster(file_.cid);
  GetFidMapRequest q;
  *q.mutable_primaryfid() = Msg(file_);
  q.set_chunkindex(0);
  q.set_nchunks(10);
  auto a = Ask<GetFidMapResponse>(fs, 28, GetFidMapProc, q);
  ASSERT_EQ(a.reply.status(), 0);
  ASSERT_EQ(a.reply.fid_size(), 1);  // the file ends inside chunk 0
  EXPECT_EQ(FromMsg(a.reply.fid(0)), chunk0_);
  EXPECT_TRUE(a.reply.eof());
  // A write far beyond: chunk 3 is allocated; chunks 1 and 2 stay holes.
  AllocateFidRequest al;
  *al.mutable_primaryfid() = Msg(file_);
  // Chunk 3 starts at 3 x 1 MiB = 3145728, far behind the end of the file in chunk 0.
  al.set_chunkindex(3);
  *al.mutable_creds() = Creds(1000);
  // The file belongs to user 0 with mode 0644, so user 1000 may not extend it.
  EXPECT_EQ(Ask<AllocateFidResponse>(fs, 28, AllocateFidProc, al).reply.status(), kEACCES);
  *al.mutable_creds() = Creds(0);
  auto made = Ask<AllocateFidResponse>(fs, 28, AllocateFidProc, al);
  ASSERT_EQ(made.reply.status(), 0);
  const Fid chunk3 = FromMsg(made.reply.fid());
  EXPECT_NE(chunk3.cid, file_.cid);  // chunks live in the volume's data container
  // Asking again for the same chunk must return the fid already made; a second one would orphan
  // what was written to the first.
  EXPECT_EQ(FromMsg(Ask<AllocateFidResponse>(fs, 28, 19, al).reply.fid()), chunk3);
  WriteFileRequest w;
  *w.mutable_fid() = Msg(chunk3);
  w.set_offset(0);
  w.set_count(5);
  *w.mutable_creds() = Creds(0);
  EXPECT_EQ(Ask<WriteFileResponse>(ToMaster(chunk3.cid), 28, 23, w, "hello").reply.status(), 0);
  a = Ask<GetFidMapResponse>(fs, 28, GetFidMapProc, q);
  // Holes are listed with cid 0 and not left out, so that entry i of the reply is still chunk
  // chunkindex + i.
  ASSERT_EQ(a.reply.fid_size(), 4);
  EXPECT_EQ(a.reply.fid(1).cid(), 0u);
  EXPECT_EQ(a.reply.fid(2).cid(), 0u);
  EXPECT_EQ(FromMsg(a.reply.fid(3)), chunk3);
  const std::string all = cluster_.ReadFile(file_);
  // Offset 0 of chunk 3 is file offset 3145728, so five bytes there make the file 3145733 long.
  EXPECT_EQ(all.size(), 3u * (1 << 20) + 5);
  EXPECT_EQ(all.substr(3u << 20), "hello");
  EXPECT_EQ(all.substr(2u << 20, 10), std::string(10, '\0'));  // a hole
}

// A cluster moved to the tier: the file server answers 20023 for it and describes it in a scan;
// the gateway says where its fragments lie; the fragments and the whole cluster read back as
// the stored blocks, which decode to the file's bytes; a recall brings it back.
TEST_F(SimData, PurgedClustersAreScannedLocatedAndRead) {
  PurgeOptions o;
  // Type 2 is LZ4. Splitting each cluster in two makes the gateway name a first and a last
  // fragment, which the loop below joins again.
  o.compressor = 2;
  o.twoFragments = true;
  ASSERT_EQ(cluster_.Purge(file_, 0, 1, 2, o), 2);  // chunk offsets 65536 to 196607
  // Starts 100 bytes into cluster 1, so a read that only touches a purged cluster is answered with
  // kPurged too.
  auto purged = Read(chunk0_, 65536 + 100, 1000);
  EXPECT_EQ(purged.reply.status(), kPurged);
  EXPECT_EQ(Read(chunk0_, 0, 100).reply.status(), 0);  // cluster 0 stays resident

  RpcBinding* fs = ToServer(cluster_.ServersOf(chunk0_.cid).back());
  ScanFileClustersRequest sq;
  *sq.mutable_fid() = Msg(chunk0_);
  sq.set_idx(0);
  sq.set_count(3);
  sq.set_includeallblocks(true);
  sq.set_needvcdlocationtoken(true);
  auto scan = Ask<ScanFileClustersResponse>(fs, 28, FileClusterScanProc, sq);
  ASSERT_EQ(scan.reply.status(), 0);
  ASSERT_EQ(scan.reply.clusters_size(), 3);
  EXPECT_FALSE(scan.reply.clusters(0).purged());
  EXPECT_TRUE(scan.reply.clusters(1).purged());
  EXPECT_FALSE(scan.reply.hasmore());
  EXPECT_FALSE(scan.reply.vcdlocationtoken().empty());

  RpcBinding* gw = Client().Bind(*cluster_.TierGateway());
  kg::GetVcdLocationsRequest lq;
  // Token and expiry time go to the gateway just as the scan returned them; the client does not
  // look inside.
  lq.set_vcdlocationtoken(scan.reply.vcdlocationtoken());
  lq.set_expirytime(scan.reply.vcdtokenexpirytime());
  auto loc = Ask<kg::GetVcdLocationsResponse>(gw, 38, kg::GetVcdLocationsProc, lq);
  ASSERT_EQ(loc.reply.status(), 0);
  ASSERT_EQ(loc.reply.vcdlocationinfo_size(), 2);

  for (int c = 1; c <= 2; ++c) {
    SCOPED_TRACE(c);
    const ScanFileClustersResponse_Cluster& cl = scan.reply.clusters(c);
    // The gateway lists only the two purged clusters, while the scan began at the resident cluster
    // 0: scan entry 1 belongs to location 0.
    const kg::VcdLocationInfo& info = loc.reply.vcdlocationinfo(c - 1);
    ASSERT_TRUE(info.has_lastfrag());
    // Both fragments from their file servers, with their access tokens.
    std::string stored;
    // First fragment, then last: joined in this order they are the stored form of the cluster,
    // against which the gateway's answers are compared below.
    for (const kg::VcdLocationFragment* f : {&info.firstfrag(), &info.lastfrag()}) {
      ReadFileRequest rq;
      *rq.mutable_fid() = f->fid();
      rq.set_offset(f->offset());
      rq.set_count(f->length());
      // Tokens are kept in a list of their own in the reply, and each fragment names its token by
      // index.
      rq.set_tieredaccesstoken(loc.reply.stripeletaccesstokens(static_cast<int>(f->tokenidx())));
      auto part = Ask<ReadFileResponse>(ToServer(cluster_.ServersOf(f->fid().cid()).at(0)), 28,
                                        FileReadMCProc, rq);
      ASSERT_EQ(part.reply.status(), 0);
      ASSERT_EQ(part.data.size(), f->length());
      stored += part.data;
      // The same request with another token must fail, which shows that the token is really
      // checked on the read.
      rq.set_tieredaccesstoken("forged");
      EXPECT_EQ(Ask<ReadFileResponse>(ToServer(cluster_.ServersOf(f->fid().cid()).at(0)), 28,
                                      FileReadMCProc, rq)
                    .reply.status(),
                kEACCES);
    }
    // The whole cluster from the gateway, plain and then encrypted.
    kg::VcdDataReadRequest wq;
    *wq.add_lvcdids() = cl.lvcdid();
    wq.add_vcdlen(static_cast<uint32_t>(stored.size()));
    auto whole = Ask<kg::VcdDataReadResponse>(gw, 38, kg::VcdDataReadProc, wq);
    ASSERT_EQ(whole.reply.status(), 0);
    EXPECT_TRUE(whole.data == stored);
    // Switched on for one request and off again, so that the later reads in this loop come back
    // plain.
    cluster_.GatewayService()->encryptData = true;
    auto sealed = Ask<kg::VcdDataReadResponse>(gw, 38, kg::VcdDataReadProc, wq);
    cluster_.GatewayService()->encryptData = false;
    ASSERT_TRUE(sealed.reply.isdataencrypted());
    int err = 0;
    EXPECT_TRUE(Decrypt(sealed.reply.encryptionkey().key(), sealed.data, &err) == stored);
    EXPECT_EQ(err, 0);
    // The first fragment through the gateway.
    kg::VcdDataReadRequest fq;
    // Here the gateway is asked by access token, offset and length, without the cluster's id, and
    // must return just the first part of the stored bytes.
    fq.set_objtoken(loc.reply.stripeletaccesstokens(static_cast<int>(info.firstfrag().tokenidx())));
    fq.set_objoffset(static_cast<uint32_t>(info.firstfrag().offset()));
    fq.set_objlen(info.firstfrag().length());
    EXPECT_TRUE(Ask<kg::VcdDataReadResponse>(gw, 38, 4, fq).data ==
                stored.substr(0, info.firstfrag().length()));
    // The stored blocks check and decode to the file's bytes.
    std::string plain;
    size_t p = 0;
    // The block list from the scan cuts up the stored bytes: p moves by the stored length of each
    // block, and the blocks together must give 65536 plain bytes.
    for (const auto& b : cl.brep()) {
      ASSERT_LE(p + b.clen(), stored.size());
      EXPECT_EQ(XorCrc32::ComputeUnalign(U8(stored) + p, 0, static_cast<int>(b.clen())), b.crc());
      if (b.compressed()) {
        std::string out(8192, '\0');
        struct iovec in = {stored.data() + p, b.clen()};
        // The compressor is given once for the cluster, while each block says for itself whether
        // it was compressed.
        ASSERT_EQ(Compressor::Decompress(cl.ctype(), &in, 1, reinterpret_cast<uint8_t*>(out.data()),
                                         8192, nullptr),
                  8192);
        plain += out;
      } else {
        plain.append(stored, p, b.clen());
      }
      p += b.clen();
    }
    // Cluster c starts at c x 65536, so cluster 1 is bytes 65536 to 131071 of the file.
    EXPECT_TRUE(plain == content_.substr(static_cast<size_t>(c) * 65536, 65536));
  }

  // Advice is recorded; a recall by another user is refused, by the owner done.
  AdviseFileRequest aq;
  *aq.mutable_fid() = Msg(chunk0_);
  aq.set_type(ADVISE_FILE_WILLNEED);
  aq.set_offset(65536);
  aq.set_count(131072);
  EXPECT_EQ(Ask<AdviseFileResponse>(fs, 28, AdviseFileProc, aq).reply.status(), 0);
  // The note holds the advice type, the offset and the count as the server received them.
  EXPECT_EQ(cluster_.Record().Find(RequestFilter::Of(28, AdviseFileProc)).back().note,
            "advise 3 65536+131072");
  kg::FileTransferRequest tq;
  tq.set_opcode(kg::RECALL);
  *tq.mutable_primaryfid() = Msg(file_);
  *tq.mutable_creds() = Creds(1000);
  EXPECT_EQ(Ask<kg::FileTransferResponse>(gw, 38, kg::FileTransferProc, tq).reply.transferstatus(),
            kg::FILE_PERMISSION_DENIED);
  *tq.mutable_creds() = Creds(0);
  EXPECT_EQ(Ask<kg::FileTransferResponse>(gw, 38, 5, tq).reply.transferstatus(),
            kg::FILE_TRANSFER_SUCCESS);
  // The same range spans both clusters that were purged, so a recall that brought back only one
  // would fail here.
  auto back = Read(chunk0_, 65536, 131072);
  ASSERT_EQ(back.reply.status(), 0);
  std::string plain;
  std::string why;
  ASSERT_TRUE(DecodeRead(65536, back.reply, back.data, &plain, &why)) << why;
  EXPECT_TRUE(plain == content_.substr(65536, 131072));
}

// Damaged read replies as the client meets them.
TEST_F(SimData, DamagedReplies) {
  struct Case {
    const char* what;
    FaultAction action;
    bool encrypt;
    const char* want;  // what the decoding reports
  };
  const Case cases[] = {
      {"a flipped bit", FaultAction::kFlipBit, false, "checksum of block 0"},
      {"a short data part", FaultAction::kShortData, false, "short data"},
      {"a long data part", FaultAction::kLongData, false, "count 16384 but 16385"},
      {"a wrong tag", FaultAction::kWrongTag, true, "decrypt 22"},
  };
  // Each case arms one fault on the read procedure and checks by which message DecodeRead refuses
  // the reply, so a fault caught by the wrong check fails as well.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Checksummed but not compressed, so the data length equals the count and the expected
    // messages can name exact numbers.
    cluster_.SetReadForm(ReadForm{true, -1, c.encrypt});
    // Removes the fault of the case before, which could otherwise act on this read as well.
    cluster_.Faults().Clear();
    Fault f;
    f.program = 28;
    f.procedure = FileReadMCProc;
    f.action = c.action;
    cluster_.Faults().Add(f);
    // 16384 bytes from a cluster boundary are two full blocks, so a missing byte shows in block 1
    // as short data.
    auto a = Read(chunk0_, 65536, 16384);
    ASSERT_EQ(a.err, 0);
    std::string plain;
    std::string why;
    // DecodeRead ignores bytes behind the last described block. Without the block list it takes
    // the whole payload, and 16385 bytes against a count of 16384 give the expected message.
    if (c.action == FaultAction::kLongData) {
      // The extra byte is data the reply does not describe.
      a.reply.clear_blockinfo();
    }
    EXPECT_FALSE(DecodeRead(65536, a.reply, a.data, &plain, &why));
    EXPECT_EQ(why, c.want);
  }
}

}  // namespace
}  // namespace qorv::fs::sim
