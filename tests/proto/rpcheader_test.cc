// The cluster RPC header on the wire, byte for byte.
#include <gtest/gtest.h>

#include <cerrno>

#include "fs/rpc/rpcheader.pb.h"
#include "wire_bytes.h"

namespace qorv::fs {
namespace {

using testing::Bytes;
using testing::Encode;
using testing::Parse;

// Fields 1 to 6 only: version 1, epoch 5, program 3001 procedure 1,
// sequence 7, callid 9, request true. One line per field.
const char* const kRequiredFields[] = {
    "08 01",           // 1 version
    "15 05 00 00 00",  // 2 epoch, fixed32
    "1d 01 00 b9 0b",  // 3 program_proc 3001 << 16 | 1, fixed32
    "20 07",           // 4 sequence
    "28 09",           // 5 callid
    "30 01",           // 6 request
};

std::string Join(int skip = -1) {
  std::string out;
  for (int i = 0; i < 6; ++i) {
    if (i != skip) out += Bytes(kRequiredFields[i]);
  }
  return out;
}

void SetRequired(RpcHeader* h) {
  h->set_version(1);
  h->set_epoch(5);
  h->set_program_proc(3001u << 16 | 1);
  h->set_sequence(7);
  h->set_callid(9);
  h->set_request(true);
}

TEST(RpcHeaderWire, AllTwentyFieldsInFieldOrder) {
  RpcHeader h;
  // Set in reverse order: the encoding must not depend on it.
  h.set_capabilities(1);
  h.set_sessionkeyserver(true);
  h.set_flags(5);
  h.set_myid(300);
  h.set_server(true);
  h.set_keynum(4);
  h.mutable_nextsessionkey()->set_key("");
  h.mutable_sessionkey()->set_key("\x01\x02");
  h.set_connid(3);
  h.set_donottimeout(true);
  h.add_ipaddr(1);
  h.add_ipaddr(2);
  h.set_auth_data("a");
  h.set_auth(2);
  h.set_port(4660);
  SetRequired(&h);

  const std::string golden = Join() + Bytes(
      "38 b4 24"           // 7 port 4660
      "40 02"              // 8 auth
      "4a 01 61"           // 9 auth_data "a"
      "50 01 50 02"        // 10 ipaddr, one tag per element
      "58 01"              // 11 donottimeout
      "60 03"              // 12 connid
      "6a 04 0a 02 01 02"  // 13 sessionkey { key 01 02 }
      "72 02 0a 00"        // 14 nextsessionkey { key "" }
      "78 04"              // 15 keynum
      "80 01 01"           // 16 server
      "88 01 ac 02"        // 17 myid 300
      "90 01 05"           // 18 flags
      "98 01 01"           // 19 sessionkeyserver
      "a0 01 01");         // 20 capabilities
  EXPECT_EQ(Encode(h), golden);

  RpcHeader back;
  ASSERT_EQ(Parse(&back, golden), 0);
  EXPECT_EQ(back.program_proc(), 0x0BB90001u);
  EXPECT_EQ(back.port(), 4660u);
  ASSERT_EQ(back.ipaddr_size(), 2);
  EXPECT_EQ(back.ipaddr(1), 2u);
  EXPECT_EQ(back.sessionkey().key(), "\x01\x02");
  EXPECT_TRUE(back.nextsessionkey().has_key());
  EXPECT_EQ(back.myid(), 300u);
  EXPECT_EQ(back.capabilities(), 1u);
}

TEST(RpcHeaderWire, EpochAndProgramProcAreAlwaysFourLittleEndianBytes) {
  struct Case {
    uint32_t value;
    const char* bytes;
  } cases[] = {
      {0, "00 00 00 00"},
      {1, "01 00 00 00"},
      {0xDEADBEEF, "ef be ad de"},
      {0xFFFFFFFF, "ff ff ff ff"},
  };
  for (const Case& c : cases) {
    RpcHeader h;
    SetRequired(&h);
    h.set_epoch(c.value);
    h.set_program_proc(c.value);
    std::string expect = Bytes(kRequiredFields[0]) + Bytes("15") + Bytes(c.bytes) + Bytes("1d") +
                         Bytes(c.bytes) + Bytes("20 07 28 09 30 01");
    EXPECT_EQ(Encode(h), expect) << std::hex << c.value;
  }
}

TEST(RpcHeaderWire, EachRequiredFieldMissingFailsToParse) {
  RpcHeader h;
  ASSERT_EQ(Parse(&h, Join()), 0);
  for (int skip = 0; skip < 6; ++skip) {
    RpcHeader partial;
    EXPECT_EQ(Parse(&partial, Join(skip)), EINVAL) << "without field " << skip + 1;
  }
}

TEST(RpcHeaderWire, UnknownFieldIsSkippedAndKept) {
  // Field 30, varint 42, after the header's own fields.
  const std::string bytes = Join() + Bytes("f0 01 2a");
  RpcHeader h;
  ASSERT_EQ(Parse(&h, bytes), 0);
  EXPECT_EQ(h.callid(), 9u);
  EXPECT_EQ(h.unknown_fields(), Bytes("f0 01 2a"));
  EXPECT_EQ(Encode(h), bytes);
}

TEST(RpcHeaderWire, PackedIpaddrReadsLikeUnpacked) {
  // Always written unpacked, one tag per element.
  const std::string unpacked = Join() + Bytes("50 01 50 82 01");
  EXPECT_EQ(testing::Reencode<RpcHeader>(Join() + Bytes("52 03 01 82 01")), unpacked);
  EXPECT_EQ(testing::Reencode<RpcHeader>(unpacked), unpacked);
}

TEST(RpcHeaderWire, VersionReadsOneButIsWrittenOnlyWhenSet) {
  RpcHeader h;
  EXPECT_EQ(h.version(), 1u);
  EXPECT_FALSE(h.has_version());
  EXPECT_EQ(h.ByteSizeLong(), 0u);
  // Required, so an unset version cannot be sent...
  SetRequired(&h);
  h.clear_version();
  EXPECT_EQ(Encode(h), "");
  // ...and set to its default it is written.
  h.set_version(1);
  EXPECT_EQ(Encode(h), Join());
}

}  // namespace
}  // namespace qorv::fs
