// The worked frames of the cluster RPC protocol, byte for byte, written by hand from the wire
// layout. Two independent codecs are checked against the same bytes: the RPC runtime's writer
// (rpc_frame_test.cc) and the simulated cluster's own codec (tests/sim), so that a fault in one
// is never mirrored by the other.
#pragma once

namespace qorv::fs::test::golden {

// Prefix of a plain request with a 20-byte header, a 30-byte message and 100 data bytes:
// totalLen 157, hdrLen 20, msgLen 30 (three bytes, little-endian), hdrXor 5a, msgXor a5.
inline constexpr char kPlainPrefixHex[] = "0000009d 0014 1e0000 5a a5";

// A header, hand-encoded in protobuf order: version 1, epoch 0x01020304 (fixed32),
// program_proc 28 << 16 | 5 (fixed32), sequence 1, callid 7, request true, port 9998,
// ipaddr 10.1.2.3, connid 3, myid 0x55, flags 0.
inline constexpr char kHdrHex[] =
    "08 01 15 04030201 1d 05001c00 20 01 28 07 30 01 38 8e4e 50 83848450 60 03 8801 55 9001 00";
// capabilities 1, appended to kHdrHex on a plain binding.
inline constexpr char kCapHex[] = "a001 01";
// Key{key: "abc"}.
inline constexpr char kMsgHex[] = "0a 03 616263";
// The whole plain request is this prefix, kHdrHex kCapHex, kMsgHex and the data "DATA":
// totalLen 7 + 37 + 5 + 4 = 53, hdrXor d6 and msgXor 69 computed by hand.
inline constexpr char kPlainRequestPrefixHex[] = "00000035 0025 050000 d6 69";
inline constexpr char kPlainRequestData[] = "DATA";

}  // namespace qorv::fs::test::golden
