// The cluster frame byte by byte: prefix layouts, the reader's limits, and whole frames laid out
// by the writer, compared with bytes written out here from the wire layout (the header fields
// hand-encoded in protobuf order). The secure frame is decrypted with OpenSSL's GCM.
#include <openssl/evp.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/security/security.h"
#include "fs/rpc/rpc_frame.h"
#include "fs/rpc/rpc_iov.h"
#include "fs/rpc/rpc_types.h"
#include "rpc/rpc_golden_frames.h"
#include "rpc/rpc_test_util.h"

namespace qorv::fs {
namespace {

using rpcframe::Prefix;
using rpcframe::PrefixVerdict;

// Tests the frame prefix functions, the frames a binding's FormatMsg lays out in an RpcWorkArea,
// and the splitting of buffers at page boundaries for zero-copy sending. Expected bytes come from
// spaced hex strings parsed into vectors, and a work area's scattered output is flattened into one
// vector so the two can be compared. The fixture builds a server with fixed addresses, port and
// id, since these end up in the header. The writer tests then format a frame and check it byte by
// byte, by decrypting it, or by decoding its prefix. Nothing is sent: each result is read straight
// from the work area.
std::vector<uint8_t> Hex(const std::string& s) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size();) {
    if (s[i] == ' ') {
      ++i;
      continue;
    }
    // Two characters are taken at a time, so a space may stand between bytes but not inside one:
    // "0034 3e0000" gives 00 34 3e 00 00, while "0 1" would give two bytes.
    out.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
    i += 2;
  }
  return out;
}

// Joins the output entries in the order they would be sent. The entries point at the work area's
// head and at the caller's own buffers, so both must still be alive here.
std::vector<uint8_t> Gather(const RpcWorkArea& wa) {
  std::vector<uint8_t> out;
  for (int i = 0; i < wa.outIovLen; ++i) {
    auto* p = static_cast<const uint8_t*>(wa.outIov[i].iov_base);
    out.insert(out.end(), p, p + wa.outIov[i].iov_len);
  }
  return out;
}

TEST(RpcFramePrefix, WorkedExamplesEncodeByteForByte) {
  // A plain request with a 20-byte header, a 30-byte message and 100 data bytes.
  Prefix plain;
  // totalLen leaves out its own four bytes. The 7 is the rest of a plain prefix: 2 for hdrLen, 3
  // for msgLen and 2 check bytes. The sum is 157, or 0x9d, and the frame takes 161 bytes.
  plain.totalLen = 7 + 20 + 30 + 100;
  plain.hdrLen = 20;
  plain.msgLen = 30;
  plain.hdrXor = 0x5a;
  plain.msgXor = 0xa5;
  uint8_t out[15] = {};
  rpcframe::EncodePrefix(plain, false, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 11), Hex(test::golden::kPlainPrefixHex));
  EXPECT_EQ(plain.totalLen + 4, 161u);

  // The same request encrypted on a secure binding, without a ticket.
  Prefix sec;
  // A secure prefix has 11 bytes after totalLen, because a flag byte and a three-byte ticketLen
  // come before hdrLen. The 20-byte header and 30-byte message each grow by 32 when encrypted,
  // which gives 225, or 0xe1.
  sec.totalLen = 11 + 52 + 62 + 100;
  sec.encrypted = true;
  sec.hdrLen = 52;
  sec.msgLen = 62;
  rpcframe::EncodePrefix(sec, true, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 15), Hex("000000e1 01 000000 0034 3e0000 00 00"));
  EXPECT_EQ(sec.totalLen, 225u);

  // ticketLen is written in three bytes but read back from two.
  Prefix t;
  // Every byte within a field differs, so a wrong byte order shows. totalLen and hdrLen go out
  // high byte first, ticketLen and msgLen low byte first: 0x0a0b0c becomes 0c 0b 0a.
  t.totalLen = 0x00123456;
  t.ticketLen = 0x030201;
  t.hdrLen = 0x0102;
  t.msgLen = 0x0a0b0c;
  rpcframe::EncodePrefix(t, true, out);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 15), Hex("00123456 00 010203 0102 0c0b0a 00 00"));
  Prefix back = rpcframe::DecodePrefix(out, true);
  EXPECT_EQ(back.ticketLen, 0x0201u);
  EXPECT_EQ(back.hdrLen, 0x0102u);
  EXPECT_EQ(back.msgLen, 0x0a0b0cu);
}

TEST(RpcFramePrefix, ReaderLimits) {
  struct Case {
    uint32_t total, hdr, msg;
    PrefixVerdict want;
  };
  // Each limit is tested on both sides. A total of 0 is a wake-up even though its hdrLen of 0
  // would be out of range; 0x82010007 is the largest total accepted; a header takes 10 to 150
  // bytes. The total must also cover the prefix remainder, header and message: 7 + 20 + 30 = 57
  // passes and 56 does not. Anything beyond that sum is data.
  const Case cases[] = {
      {0, 0, 0, PrefixVerdict::WakeUp},
      {11, 10, 0, PrefixVerdict::BadTotalLen},
      {0x82010008u, 10, 0, PrefixVerdict::BadTotalLen},
      {0x90000000u, 10, 0, PrefixVerdict::BadTotalLen},  // above 2^31, not a negative length
      {0x82010007u, 10, 0, PrefixVerdict::Ok},
      {7 + 9, 9, 0, PrefixVerdict::BadHdrLen},
      {7 + 151, 151, 0, PrefixVerdict::BadHdrLen},
      {7 + 10, 10, 0, PrefixVerdict::Ok},
      {7 + 150, 150, 0, PrefixVerdict::Ok},
      {7 + 20 + 30 - 1, 20, 30, PrefixVerdict::BadLengths},
      {7 + 20 + 30, 20, 30, PrefixVerdict::Ok},
  };
  for (const Case& c : cases) {
    Prefix p;
    p.totalLen = c.total;
    p.hdrLen = c.hdr;
    p.msgLen = c.msg;
    EXPECT_EQ(rpcframe::CheckPrefix(p, false), c.want) << c.total << " " << c.hdr << " " << c.msg;
  }
  // totalLen 12 passes the first check (it only fails the length check that follows).
  Prefix twelve;
  twelve.totalLen = 12;
  twelve.hdrLen = 10;
  EXPECT_NE(rpcframe::CheckPrefix(twelve, false), PrefixVerdict::BadTotalLen);
  Prefix sec;
  // The ticket counts towards the length the total must cover: 11 + 4 + 10 = 25 passes, and one
  // byte less is BadLengths.
  sec.totalLen = 11 + 4 + 10;
  sec.ticketLen = 4;
  sec.hdrLen = 10;
  EXPECT_EQ(rpcframe::CheckPrefix(sec, true), PrefixVerdict::Ok);
  sec.totalLen -= 1;
  EXPECT_EQ(rpcframe::CheckPrefix(sec, true), PrefixVerdict::BadLengths);
}

TEST(RpcFramePrefix, XorAndShortCipherParts) {
  const uint8_t b[] = {0x0f, 0xf0, 0x11};
  // 0x0f ^ 0xf0 is 0xff, and 0xff ^ 0x11 is 0xee. A zero or negative length reads nothing and
  // gives 0.
  EXPECT_EQ(ComputeXor(b, 3), 0xee);
  EXPECT_EQ(ComputeXor(b, 0), 0);
  EXPECT_EQ(ComputeXor(b, -5), 0);
  Key k;
  k.set_key(std::string(32, 'k'));
  uint8_t in[31] = {};
  uint8_t out[64];
  int n = 0;
  // An encrypted part holds a 16-byte IV and a 16-byte tag around its ciphertext, so 31 bytes
  // cannot be one and the call returns 22.
  EXPECT_EQ(rpcframe::DecryptPart(&k, in, 31, out, sizeof out, &n), 22);
  // What a writer must refuse because the reader would.
  EXPECT_EQ(rpcframe::CheckWritable(0, 9, 0, 0, false), -3);
  EXPECT_EQ(rpcframe::CheckWritable(0, 151, 0, 0, false), -3);
  // 0xFFFFFF is the largest value the three-byte msgLen can hold. A header length out of range
  // gives -3, while a message, ticket or total that is too large gives -7.
  EXPECT_EQ(rpcframe::CheckWritable(0, 150, 0xFFFFFF, 0, false), 0);
  EXPECT_EQ(rpcframe::CheckWritable(0, 150, 0x1000000, 0, false), -7);
  // 0x10000 would fit the three bytes written for ticketLen, but not the two that DecodePrefix
  // reads back.
  EXPECT_EQ(rpcframe::CheckWritable(0x10000, 40, 0, 0, true), -7);
  // The data length is chosen so that the total comes to 0x82010008, one above the reader's
  // maximum.
  EXPECT_EQ(rpcframe::CheckWritable(0, 40, 0, 0x82010007ull - 7 - 40 + 1, false), -7);
}

// A server of its own with a known id and addresses: the writer puts both into headers.
class RpcFrameWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    test::UseInterfaces({{"lo", test::Ip(127, 0, 0, 1)}, {"eth0", test::Ip(10, 1, 2, 3)}});
    server_ = test::MakeServer(0, false, false, 0, 0x55);
    // 9998 is the port that the golden header carries as the varint 8e4e, just as the 0x55 given
    // to MakeServer is its myid. Changing either here breaks the byte comparisons.
    ListenPort[server_.iid][0].store(9998);
  }
  RpcBinding* Binding(bool secure) {
    uint32_t ip = test::Ip(10, 9, 8, 7);
    return RpcBinding::GetBindingTo(1, &ip, 5660, 9998, 0, false, nullptr, ServerKey, false,
                                    secure, 0, 0, 0);
  }
  test::TestServer server_;
};

using test::golden::kCapHex;
using test::golden::kHdrHex;
using test::golden::kMsgHex;

TEST_F(RpcFrameWriter, PlainRequestByteForByte) {
  RpcBinding* b = Binding(false);
  RpcWorkArea wa;
  wa.encryptMsg_ = false;
  Key msg;
  msg.set_key("abc");
  char data[] = "DATA";
  struct iovec iov = {data, 4};
  // Starts as true so that the later check proves FormatMsg cleared it.
  bool close = true;
  int64_t n = b->FormatMsg(&wa, true, false, false, true, nullptr, 28, 5, 7, 0x01020304, 1, 3,
                           &msg, nullptr, 0, 1, &iov, &close, false);
  // A plain binding adds the three capability bytes to the 34-byte header, hence 37.
  std::vector<uint8_t> hdr = Hex(std::string(kHdrHex) + kCapHex);
  ASSERT_EQ(hdr.size(), 37u);
  std::vector<uint8_t> want = Hex(test::golden::kPlainRequestPrefixHex);
  want.insert(want.end(), hdr.begin(), hdr.end());
  std::vector<uint8_t> m = Hex(kMsgHex);
  want.insert(want.end(), m.begin(), m.end());
  want.insert(want.end(), data, data + 4);
  // FormatMsg returns the whole frame, 4 + 53 bytes, while wa.totalLen holds the prefix value of
  // 53.
  EXPECT_EQ(n, 57);
  EXPECT_FALSE(close);
  EXPECT_EQ(Gather(wa), want);
  EXPECT_EQ(wa.totalLen, 53u);
  EXPECT_EQ(wa.lenToXmit, 57);
}

TEST_F(RpcFrameWriter, SecureRequestDecryptsWithIndependentGcm) {
  RpcBinding* b = Binding(true);
  ASSERT_TRUE(b->secure_);
  RpcWorkArea wa;
  wa.encryptMsg_ = true;
  Key key;
  std::string kb;
  // Bytes 1 to 32 form the 256-bit key. FormatMsg gets it through key and the OpenSSL decryption
  // below through kb, so both must stay the same.
  for (int i = 1; i <= 32; ++i) kb.push_back(static_cast<char>(i));
  key.set_key(kb);
  Key msg;
  msg.set_key("abc");
  char data[] = "DATA";
  struct iovec iov = {data, 4};
  bool close = true;
  int64_t n = b->FormatMsg(&wa, true, false, false, false, &key, 28, 5, 7, 0x01020304, 1, 3,
                           &msg, nullptr, 0, 1, &iov, &close, false);
  // On a secure binding the plain-message capability is not offered.
  const std::vector<uint8_t> hdr = Hex(kHdrHex);
  ASSERT_EQ(hdr.size(), 34u);
  const std::vector<uint8_t> m = Hex(kMsgHex);
  std::vector<uint8_t> f = Gather(wa);
  ASSERT_EQ(n, 4 + 11 + 66 + 37 + 4);
  ASSERT_EQ(f.size(), static_cast<size_t>(n));
  // totalLen 118, encrypted, no ticket, hdrLen 34 + 32, msgLen 5 + 32, both check bytes 0.
  EXPECT_EQ(std::vector<uint8_t>(f.begin(), f.begin() + 15),
            Hex("00000076 01 000000 0042 250000 00 00"));

  // Decrypts one part laid out as 16 bytes of IV, the ciphertext and a 16-byte tag. len must be at
  // least 32, or the unsigned subtraction wraps; the 66-byte header part yields 34 bytes.
  auto open = [&](size_t off, size_t len) {
    std::vector<uint8_t> plain(len - 32);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // The checks in here are EXPECT and not ASSERT, because ASSERT returns without a value and
    // this lambda returns a vector.
    EXPECT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, nullptr, nullptr), 1);
    // GCM defaults to a 12-byte IV, so the length has to be set after the cipher is chosen and
    // before the key and IV are passed in.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_IVLEN, 16, nullptr), 1);
    EXPECT_EQ(EVP_DecryptInit_ex(c, nullptr, nullptr,
                                 reinterpret_cast<const uint8_t*>(kb.data()), &f[off]),
              1);
    int outl = 0;
    EXPECT_EQ(EVP_DecryptUpdate(c, plain.data(), &outl, &f[off + 16],
                                static_cast<int>(len - 32)),
              1);
    // The expected tag must be in place before EVP_DecryptFinal_ex, which is the call that
    // verifies it.
    EXPECT_EQ(EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, &f[off + len - 16]), 1);
    int fin = 0;
    EXPECT_EQ(EVP_DecryptFinal_ex(c, plain.data() + outl, &fin), 1) << "tag does not verify";
    EVP_CIPHER_CTX_free(c);
    return plain;
  };
  EXPECT_EQ(open(15, 66), hdr);
  EXPECT_EQ(open(15 + 66, 37), m);
  // The data follows the two encrypted parts just as the caller gave it; only the header and
  // message are encrypted in the frame.
  EXPECT_EQ(std::vector<uint8_t>(f.end() - 4, f.end()), Hex("44415441"));
}

// An empty Key serialises to no bytes, and the writer then leaves out the IV and tag as well, so
// msgLen is 0 and not 32.
TEST_F(RpcFrameWriter, EmptyMessageOnSecureBindingIsEmptyOnTheWire) {
  RpcBinding* b = Binding(true);
  RpcWorkArea wa;
  Key key;
  key.set_key(std::string(32, 'x'));
  Key empty;
  bool close = false;
  int64_t n = b->FormatMsg(&wa, true, false, false, false, &key, 28, 5, 7, 1, 1, 3, &empty,
                           nullptr, 0, 0, nullptr, &close, false);
  std::vector<uint8_t> f = Gather(wa);
  ASSERT_EQ(n, static_cast<int64_t>(f.size()));
  Prefix p = rpcframe::DecodePrefix(f.data(), true);
  EXPECT_EQ(p.msgLen, 0u);
  EXPECT_EQ(p.msgXor, 0);
  EXPECT_EQ(p.totalLen, 11 + p.hdrLen);
}

TEST_F(RpcFrameWriter, RefusesWhatTheReaderWouldRefuse) {
  RpcBinding* b = Binding(false);
  bool close = false;
  // A single caller buffer is the message: 0xFFFFFE bytes go, 0xFFFFFF do not.
  std::vector<char> big(0xFFFFFF);
  // This limit is one byte lower than CheckWritable's own, which accepts a message of 0xFFFFFF.
  struct iovec iov = {big.data(), 0xFFFFFF};
  RpcWorkArea wa1;
  EXPECT_EQ(b->FormatMsg(&wa1, true, false, false, true, nullptr, 28, 5, 7, 1, 1, 3, nullptr,
                         nullptr, 0, 1, &iov, &close, false),
            -7);
  iov.iov_len = 0xFFFFFE;
  RpcWorkArea wa2;
  EXPECT_GT(b->FormatMsg(&wa2, true, false, false, true, nullptr, 28, 5, 7, 1, 1, 3, nullptr,
                         nullptr, 0, 1, &iov, &close, false),
            0);
  // A header longer than 150 bytes as sent: a session key and many addresses.
  RpcWorkArea wa3;
  b->sessionKey_ = new Key();
  b->sessionKey_->set_key(std::string(32, 's'));
  CredentialsMsg pad;
  // The control case: with the fixture's two interfaces, the header still fits even with a session
  // key.
  EXPECT_GT(b->FormatMsg(&wa3, true, false, false, true, nullptr, 28, 5, 7, 1, 1, 3, &pad,
                         nullptr, 0, 0, nullptr, &close, false),
            0);
  std::vector<test::Iface> many = {{"lo", test::Ip(127, 0, 0, 1)}};
  for (int i = 1; i < 16; ++i) many.push_back({"eth" + std::to_string(i), test::Ip(192, 168, 1, i)});
  test::UseInterfaces(many);
  test::TestServer wide = test::MakeServer(0, false, false, 0, 0x55);
  uint32_t ip = test::Ip(10, 9, 8, 7);
  RpcBinding* wb = RpcBinding::GetBindingTo(1, &ip, 5660, 9998, 0, false, nullptr, ServerKey,
                                            false, false, 0, 0, 0);
  wb->sessionKey_ = new Key();
  wb->sessionKey_->set_key(std::string(32, 's'));
  RpcWorkArea wa4;
  // The session key and arguments match the wa3 call, so the longer address list is what takes the
  // header past 150 bytes.
  EXPECT_EQ(wb->FormatMsg(&wa4, true, false, false, true, nullptr, 28, 5, 7, 1, 1, 3, &pad,
                          nullptr, 0, 0, nullptr, &close, false),
            -3);
}

TEST_F(RpcFrameWriter, HeadAboveInlineAreaUsesHeapAndDataStaysInPlace) {
  RpcBinding* b = Binding(false);
  RpcWorkArea wa;
  Key msg;
  // A 600-byte message makes the head outgrow the work area's inline space, which mustFreeMsg_
  // then reports.
  msg.set_key(std::string(600, 'm'));
  std::vector<char> d1(5000, 'a'), d2(3000, 'b');
  struct iovec iov[2] = {{d1.data(), d1.size()}, {d2.data(), d2.size()}};
  bool close = false;
  int64_t n = b->FormatMsg(&wa, true, false, false, true, nullptr, 28, 5, 7, 1, 1, 3, &msg,
                           nullptr, 0, 2, iov, &close, false);
  EXPECT_TRUE(wa.mustFreeMsg_);
  ASSERT_GE(wa.outIovLen, 3);
  // The caller's buffers are sent from where they are, never copied.
  EXPECT_EQ(wa.outIov[wa.inIovecStart].iov_base, d1.data());
  EXPECT_EQ(wa.outIov[wa.inIovecStart + 1].iov_base, d2.data());
  EXPECT_EQ(n, static_cast<int64_t>(Gather(wa).size()));
  Prefix p = rpcframe::DecodePrefix(wa.msg, false);
  // DataLen takes the data size from the prefix lengths alone; 8000 is the 5000 and 3000 bytes of
  // the two buffers.
  EXPECT_EQ(rpcframe::DataLen(p, false), 8000u);
}

TEST(RpcSplitVec, MiddlePieceStartsOnAPageAndHoldsWholePages) {
  // Page alignment makes an offset into mem equal to the offset within a page, which the expected
  // pieces rely on.
  alignas(4096) static uint8_t mem[8 * 4096];
  struct Case {
    size_t off;
    size_t len;
    std::vector<size_t> pieces;
  };
  // For 10000 bytes at offset 16, 4080 reach the page boundary, one whole page of 4096 follows and
  // 1824 remain. At offset 100, 5000 bytes leave 3996 and 1004 with no whole page between, yet the
  // empty middle piece is kept. A start on a boundary has no leading piece, so an index alone does
  // not tell which kind of piece it is.
  const Case cases[] = {
      {0, 4096, {4096}},          {0, 8192, {8192}},         {0, 10000, {8192, 1808}},
      {16, 100, {100}},           {16, 10000, {4080, 4096, 1824}},
      {16, 4080 + 8192, {4080, 8192}}, {100, 5000, {3996, 0, 1004}},
      {4000, 4192, {96, 4096}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.off << "+" << k.len);
    struct iovec out[3];
    const int n = SplitVec(mem + k.off, k.len, out);
    ASSERT_EQ(n, static_cast<int>(k.pieces.size()));
    uint8_t* at = mem + k.off;
    for (int i = 0; i < n; ++i) {
      // Each piece must begin where the previous one ended, so the pieces cover the buffer without
      // gap or overlap.
      EXPECT_EQ(out[i].iov_base, at);
      EXPECT_EQ(out[i].iov_len, k.pieces[i]);
      at += out[i].iov_len;
    }
  }
}

TEST_F(RpcFrameWriter, WholePagesOfARequestGoToTheSpliceGroupsOnly) {
  RpcBinding* b = Binding(false);
  alignas(4096) static uint8_t mem[4 * 4096];
  // Starting 16 bytes into a page splits the data into 4080, 4096 and 1824 bytes. When spliced,
  // the first piece joins the head's group, the page stands alone and the tail forms a third
  // group.
  struct iovec data = {mem + 16, 10000};
  Key msg;
  msg.set_key("w");
  bool close = false;
  struct Case {
    const char* what;
    bool isRequest;
    bool doVmSplice;
    uint64_t spliceMin;  // the server's zero-copy size
    std::vector<std::pair<int, bool>> groups;  // entries, spliced
  };
  // Plain data shares the group of the frame head, which is never spliced; whole pages of a
  // request's data get groups of their own once the frame's data reaches the zero-copy size.
  const Case cases[] = {
      {"request with zero-copy", true, true, 10000, {{2, false}, {1, true}, {1, false}}},
      {"request below the zero-copy size", true, true, 10001, {{2, false}}},
      {"request at the default zero-copy size", true, true, RpcServer::kSpliceMinBytes,
       {{2, false}}},
      {"request without zero-copy", true, false, 0, {{2, false}}},
      {"reply", false, true, 0, {{2, false}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The threshold is inclusive: 10000 data bytes are spliced at a minimum of 10000 but not at
    // 10001.
    server_.rs->spliceMinBytes_ = k.spliceMin;
    RpcWorkArea wa;
    ASSERT_GT(b->FormatMsg(&wa, k.isRequest, false, false, true, nullptr, 28, 5, 7, 1, 1, 3, &msg,
                           nullptr, 0, 1, &data, &close, k.doVmSplice),
              0);
    ASSERT_EQ(wa.totalGroups, static_cast<int>(k.groups.size()));
    int64_t total = 0;
    for (size_t i = 0; i < k.groups.size(); ++i) {
      EXPECT_EQ(wa.group[i].numVec, k.groups[i].first) << i;
      EXPECT_EQ(wa.group[i].canSplice, k.groups[i].second) << i;
      if (wa.group[i].canSplice) {
        EXPECT_EQ(wa.group[i].groupLen, 4096);
        // startVec is an index into outIov. The spliced entry must be the caller's own page at mem
        // + 4096, not a copy of it.
        EXPECT_EQ(wa.outIov[wa.group[i].startVec].iov_base, mem + 4096);
      }
      total += wa.group[i].groupLen;
    }
    // The groups together must account for every byte to send, head included.
    EXPECT_EQ(total, wa.lenToXmit);
  }
}

}  // namespace
}  // namespace qorv::fs
