// Serialisation into a caller's buffer and parsing from a byte range.
#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/proto_util.h"
#include "fs/proto/security.pb.h"
#include "fs/rpc/rpcheader.pb.h"
#include "wire_bytes.h"

namespace qorv::fs {
namespace {

using testing::Bytes;

// Checks how messages move between objects and caller-owned bytes, and that each failure comes
// back as an errno value. The serialising tests share the reply built here, whose flag leaves out
// husec two levels down, so one builder serves both the exact ten-byte encoding and the
// missing-field refusal. PrepareSerialize must run before SerializeWithCachedSize, which relies on
// the sizes it stored; SerializeToBuffer needs no such step.
GetattrResponse ReplyWithTime(bool with_husec) {
  GetattrResponse r;
  r.set_status(0);
  r.mutable_attr()->mutable_mtime()->set_sec(5);
  if (with_husec) r.mutable_attr()->mutable_mtime()->set_husec(3);
  return r;
}

TEST(SerializeToBuffer, WritesIntoAnExactBuffer) {
  const GetattrResponse r = ReplyWithTime(true);
  // 08 00 is status 0, 12 06 opens the six-byte attr, 72 04 the four-byte mtime inside it, then 08
  // 05 is sec and 10 03 husec.
  const std::string golden = Bytes("08 00 12 06 72 04 08 05 10 03");
  std::string buf(golden.size(), '\0');
  size_t n = 0;
  ASSERT_EQ(SerializeToBuffer(r, buf.data(), buf.size(), &n), 0);
  EXPECT_EQ(n, golden.size());
  EXPECT_EQ(buf, golden);
}

TEST(SerializeToBuffer, RefusesAShortBufferWithoutWriting) {
  const GetattrResponse r = ReplyWithTime(true);
  std::string buf(9, 'x');  // one byte short
  // A value no encoding here would give, so the last check shows that a refusal leaves n alone.
  size_t n = 77;
  EXPECT_EQ(SerializeToBuffer(r, buf.data(), buf.size(), &n), ENOSPC);
  EXPECT_EQ(buf, std::string(9, 'x'));
  EXPECT_EQ(n, 77u);
}

TEST(SerializeToBuffer, RefusesAMissingRequiredFieldAtAnyDepth) {
  char buf[64];
  size_t n = 0;
  RpcHeader h;  // no required field set
  EXPECT_EQ(SerializeToBuffer(h, buf, sizeof buf, &n), EINVAL);
  // Top level complete, husec missing two levels down: the cached-size writer
  // alone would send this.
  EXPECT_EQ(SerializeToBuffer(ReplyWithTime(false), buf, sizeof buf, &n), EINVAL);
  size_t size = 0;
  EXPECT_EQ(PrepareSerialize(ReplyWithTime(false), &size), EINVAL);
}

TEST(SerializeWithCachedSize, UsesTheSizesPreparedBefore) {
  const GetattrResponse r = ReplyWithTime(true);
  size_t size = 0;
  ASSERT_EQ(PrepareSerialize(r, &size), 0);
  EXPECT_EQ(size, 10u);
  std::string buf(size, '\0');
  size_t n = 0;
  // A refusal must not use up the prepared sizes: the next call succeeds without a second
  // PrepareSerialize.
  EXPECT_EQ(SerializeWithCachedSize(r, buf.data(), size - 1, &n), ENOSPC);
  ASSERT_EQ(SerializeWithCachedSize(r, buf.data(), size, &n), 0);
  EXPECT_EQ(n, size);
  EXPECT_EQ(buf, Bytes("08 00 12 06 72 04 08 05 10 03"));
}

TEST(ParseFromBuffer, ReportsWhyBytesDoNotParse) {
  // EINVAL marks well-formed bytes that lack a required field, EBADMSG a broken encoding. In the
  // length case attr claims 7 bytes and only 6 follow.
  struct Case {
    const char* what;
    const char* bytes;
    int err;
  } cases[] = {
      {"status 0, complete time", "08 00 12 06 72 04 08 05 10 03", 0},
      {"required status missing", "12 06 72 04 08 05 10 03", EINVAL},
      {"nested husec missing", "08 00 12 04 72 02 08 05", EINVAL},
      {"truncated varint", "08 80", EBADMSG},
      {"length past the end", "08 00 12 07 72 04 08 05 10 03", EBADMSG},
      {"zero tag before the end", "08 00 00 12 06 72 04 08 05 10 03", EBADMSG},
      {"end-group tag", "08 00 0c", EBADMSG},
      {"wire type 7", "08 00 0f", EBADMSG},
  };
  for (const Case& c : cases) {
    GetattrResponse r;
    std::string b = Bytes(c.bytes);
    EXPECT_EQ(ParseFromBuffer(&r, b.data(), b.size()), c.err) << c.what;
  }
}

TEST(ParseFromBuffer, ReplacesWhatTheMessageHeld) {
  Key k;
  k.set_key("old");
  std::string b = Bytes("0a 02 6e 77");  // key "nw"
  ASSERT_EQ(ParseFromBuffer(&k, b.data(), b.size()), 0);
  EXPECT_EQ(k.key(), "nw");
  // A null pointer with length 0 is a valid empty message, and parsing it still clears the old
  // key.
  ASSERT_EQ(ParseFromBuffer(&k, nullptr, 0), 0);
  EXPECT_FALSE(k.has_key());
}

TEST(ParseFromBuffer, RefusesALengthTheRuntimeCannotTake) {
  Key k;
  char byte = 0;
  // The length is checked before any byte is read.
  EXPECT_EQ(ParseFromBuffer(&k, &byte, static_cast<size_t>(INT_MAX) + 1), E2BIG);
}

}  // namespace
}  // namespace qorv::fs
