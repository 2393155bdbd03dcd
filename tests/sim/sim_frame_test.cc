// The simulated cluster's frame codec against the hand-written golden frames that the RPC
// runtime's writer is checked against too, the reader's limits, and the frames the peers write.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include "fs/proto/security.pb.h"
#include "rpc/rpc_golden_frames.h"
#include "sim/sim_frame.h"
#include "tools/hex.h"

namespace qorv::fs::sim {
namespace {

using test::Bytes;
using test::HexBytes;
namespace golden = test::golden;

Bytes GoldenRequest() {
  Bytes f = HexBytes(golden::kPlainRequestPrefixHex);
  for (const char* part : {golden::kHdrHex, golden::kCapHex, golden::kMsgHex}) {
    const Bytes b = HexBytes(part);
    f.insert(f.end(), b.begin(), b.end());
  }
  f.insert(f.end(), golden::kPlainRequestData, golden::kPlainRequestData + 4);
  return f;
}

TEST(SimFrame, PrefixOfTheWorkedExample) {
  Prefix p;
  p.totalLen = 7 + 20 + 30 + 100;
  p.hdrLen = 20;
  p.msgLen = 30;
  p.hdrXor = 0x5a;
  p.msgXor = 0xa5;
  uint8_t out[kPrefixLen];
  PutPrefix(p, out);
  EXPECT_EQ(Bytes(out, out + kPrefixLen), HexBytes(golden::kPlainPrefixHex));
  const Prefix back = GetPrefix(HexBytes(golden::kPlainPrefixHex).data());
  EXPECT_EQ(back.totalLen, 157u);
  EXPECT_EQ(back.hdrLen, 20u);
  EXPECT_EQ(back.msgLen, 30u);
  EXPECT_EQ(back.hdrXor, 0x5a);
  EXPECT_EQ(back.msgXor, 0xa5);
}

TEST(SimFrame, DecodesAndReencodesTheGoldenRequest) {
  const Bytes wire = GoldenRequest();
  Frame f;
  ASSERT_EQ(DecodeFrame(wire.data(), wire.size(), &f), FrameError::kNone);
  EXPECT_EQ(f.hdr.version(), 1u);
  EXPECT_EQ(f.hdr.epoch(), 0x01020304u);
  EXPECT_EQ(ProgramOf(f.hdr), 28u);
  EXPECT_EQ(ProcedureOf(f.hdr), 5u);
  EXPECT_EQ(f.hdr.sequence(), 1u);
  EXPECT_EQ(f.hdr.callid(), 7u);
  EXPECT_TRUE(f.hdr.request());
  EXPECT_EQ(f.hdr.port(), 9998u);
  ASSERT_EQ(f.hdr.ipaddr_size(), 1);
  EXPECT_EQ(f.hdr.ipaddr(0), (10u << 24) | (1u << 16) | (2u << 8) | 3u);
  EXPECT_EQ(f.hdr.connid(), 3u);
  EXPECT_EQ(f.hdr.myid(), 0x55u);
  EXPECT_EQ(f.hdr.capabilities(), 1u);
  Key k;
  ASSERT_TRUE(k.ParseFromString(f.msg));
  EXPECT_EQ(k.key(), "abc");
  EXPECT_EQ(f.data, "DATA");
  // The header serialises to the same bytes, so the frame encodes back byte for byte.
  const std::string again = EncodeFrame(f.hdr, f.msg, f.data);
  EXPECT_EQ(Bytes(again.begin(), again.end()), wire);
}

// The rejection of the golden call, hand-encoded: version 1, epoch 04030201, program_proc
// 1 << 16 | 2, sequence 1, callid 7, request false, connid 3, capabilities 1 (the call offered
// them); no message; hdrXor fb.
TEST(SimFrame, RejectionOfTheGoldenCallIsReasonTwo) {
  const Bytes wire = GoldenRequest();
  Frame call;
  ASSERT_EQ(DecodeFrame(wire.data(), wire.size(), &call), FrameError::kNone);
  const std::string reject = EncodeHead(RejectHeader(call.hdr, 2), "", 0);
  EXPECT_EQ(Bytes(reject.begin(), reject.end()),
            HexBytes("0000001e 0017 000000 fb 00"
                     "08 01 15 04030201 1d 02000100 20 01 28 07 30 00 60 03 a001 01"));
  const RpcHeader reply = ReplyHeader(call.hdr);
  EXPECT_EQ(reply.program_proc(), call.hdr.program_proc());
  EXPECT_FALSE(reply.request());
  EXPECT_EQ(reply.sequence(), 1u);
}

TEST(SimFrame, ReaderLimits) {
  struct Case {
    uint32_t total, hdr, msg;
    FrameError want;
  };
  const Case cases[] = {
      {11, 10, 0, FrameError::kTotalLen},
      {0x82010008u, 10, 0, FrameError::kTotalLen},
      {0x90000000u, 10, 0, FrameError::kTotalLen},  // above 2^31 is no negative length
      {7 + 9, 9, 0, FrameError::kHdrLen},
      {7 + 151, 151, 0, FrameError::kHdrLen},
      {7 + 20 + 30 - 1, 20, 30, FrameError::kLengths},
      {7 + 10, 10, 0, FrameError::kNone},
      {7 + 150, 150, 0, FrameError::kNone},
      {0x82010007u, 10, 0, FrameError::kTooLong},  // legal, but more than a peer holds
  };
  for (const Case& c : cases) {
    Prefix p;
    p.totalLen = c.total;
    p.hdrLen = c.hdr;
    p.msgLen = c.msg;
    EXPECT_EQ(CheckPrefix(p), c.want) << c.total << " " << c.hdr << " " << c.msg;
  }
}

TEST(SimFrame, DamagedBytesAreRefused) {
  struct Case {
    const char* what;
    size_t at;  // byte to flip
    FrameError want;
  };
  const Case cases[] = {
      {"header byte", kPrefixLen + 3, FrameError::kHdrXor},
      {"message byte", kPrefixLen + 37 + 2, FrameError::kMsgXor},
      {"header check byte", 9, FrameError::kHdrXor},
  };
  for (const Case& c : cases) {
    Bytes wire = GoldenRequest();
    wire[c.at] ^= 0x10;
    Frame f;
    EXPECT_EQ(DecodeFrame(wire.data(), wire.size(), &f), c.want) << c.what;
  }
  // A header that lacks a required field (here callid) does not parse.
  RpcHeader h;
  h.set_version(1);
  h.set_epoch(1);
  h.set_program_proc(28 << 16);
  h.set_sequence(1);
  h.set_request(true);
  const std::string bytes = EncodeHead(h, "", 0);  // the codec writes what it is given
  Frame f;
  EXPECT_EQ(DecodeFrame(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &f),
            FrameError::kHeader);
}

// A stream of frames: wake-up frames are skipped, frames arrive whole however the bytes are cut.
TEST(SimFrame, ReaderSkipsWakeUpsAndJoinsPieces) {
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  const Bytes golden = GoldenRequest();
  std::string stream(kPrefixLen, '\0');  // wake-up
  stream.append(golden.begin(), golden.end());
  stream.append(golden.begin(), golden.end());
  for (size_t i = 0; i < stream.size(); i += 7) {
    ASSERT_EQ(write(sv[0], stream.data() + i, std::min<size_t>(7, stream.size() - i)),
              static_cast<ssize_t>(std::min<size_t>(7, stream.size() - i)));
  }
  close(sv[0]);
  FrameReader reader(sv[1]);
  Frame f;
  FrameError e;
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(reader.Next(&f, &e)) << i;
    EXPECT_EQ(f.hdr.callid(), 7u);
    EXPECT_EQ(f.data, "DATA");
  }
  EXPECT_FALSE(reader.Next(&f, &e));
  EXPECT_EQ(e, FrameError::kNone);  // the end of the stream, no refused frame
  close(sv[1]);
}

}  // namespace
}  // namespace qorv::fs::sim
