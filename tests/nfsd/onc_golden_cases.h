// Calls and the exact replies the gateway must give them, written out from the ONC RPC layout
// (RFC 5531) and the NFS version 3 result layout (RFC 1813) with the gateway's fixed FSINFO and
// PATHCONF values. Each reply is the TCP record, mark first; over UDP the same bytes follow
// without the mark.
#pragma once

#include <string>
#include <vector>

#include "tools/onc_client.h"

namespace qorv::fs::test {

constexpr uint32_t kNfs = 100003;
constexpr uint32_t kNfsAcl = 100227;
constexpr uint32_t kXid = 0x11223344;

// The handle of cluster id 772, cid 513, cinum 16, uniq 7, no flags.
inline Bytes HandleBytes() {
  return HexBytes("00 00 00 00 04 03 00 00 01 02 00 00 10 00 00 00 07 00 00 00");
}

inline OncCred UnixCred() { return {kAuthUnix, AuthUnixBody(1, "client", 0, 0)}; }

inline Bytes WithArgs(Bytes call, const Bytes& args) {
  call.insert(call.end(), args.begin(), args.end());
  return call;
}

struct GoldenCase {
  const char* name;
  Bytes call;
  const char* reply;  // hex, record mark included
};

inline std::vector<GoldenCase> GoldenCases() {
  const Bytes fh = Opaque(HandleBytes());
  return {
      {"NULL with AUTH_NULL", CallHeader(kXid, kNfs, 3, 0),
       "80000018 11223344 00000001 00000000 00000000 00000000 00000000"},
      {"NULL echoes a verifier with a body",
       CallHeader(kXid, kNfs, 3, 0, {}, {2, HexBytes("01020304 05060708")}),
       "80000020 11223344 00000001 00000000 00000002 00000008 01020304 05060708 00000000"},
      {"FSINFO", WithArgs(CallHeader(kXid, kNfs, 3, 19, UnixCred()), fh),
       "80000050 11223344 00000001 00000000 00000000 00000000 00000000"
       " 00000000 00000000"            // NFS3_OK, no attributes
       " 00020000 00020000 00000001"   // rtmax, rtpref, rtmult
       " 00020000 00020000 00000001"   // wtmax, wtpref, wtmult
       " 00020000"                     // dtpref
       " ffffffff ffffffff"            // maxfilesize
       " 00000001 00000000"            // time_delta 1 s
       " 0000001a"},                   // SYMLINK | HOMOGENEOUS | CANSETTIME
      {"PATHCONF", WithArgs(CallHeader(kXid, kNfs, 3, 20, UnixCred()), fh),
       "80000038 11223344 00000001 00000000 00000000 00000000 00000000"
       " 00000000 00000000"            // NFS3_OK, no attributes
       " ffffffff 000000ff"            // linkmax, name_max
       " 00000001 00000000 00000000 00000001"},  // no_trunc, chown_restricted, case_*
      {"FSINFO error reply carries no verifier",
       WithArgs(CallHeader(kXid, kNfs, 3, 19, UnixCred(), {2, HexBytes("01020304 05060708")}),
                HexBytes("00000020")),  // a handle length with no bytes
       "80000018 11223344 00000001 00000000 00000000 00000000 00000004"},
      {"NFSACL is PROG_UNAVAIL", CallHeader(kXid, kNfsAcl, 3, 1),
       "80000018 11223344 00000001 00000000 00000000 00000000 00000001"},
      {"NFS version 2 is PROG_MISMATCH 3..3", CallHeader(kXid, kNfs, 2, 0),
       "80000020 11223344 00000001 00000000 00000000 00000000 00000002 00000003 00000003"},
      {"procedure 22 is PROC_UNAVAIL", CallHeader(kXid, kNfs, 3, 22, UnixCred()),
       "80000018 11223344 00000001 00000000 00000000 00000000 00000003"},
      {"procedure 4294967295 is PROC_UNAVAIL", CallHeader(kXid, kNfs, 3, 0xFFFFFFFF, UnixCred()),
       "80000018 11223344 00000001 00000000 00000000 00000000 00000003"},
      {"GETATTR with a cut handle is GARBAGE_ARGS",
       WithArgs(CallHeader(kXid, kNfs, 3, 1, UnixCred()), HexBytes("00000014 00000000 0403")),
       "80000018 11223344 00000001 00000000 00000000 00000000 00000004"},
      {"FSINFO of a 1-byte handle is NFS3ERR_BADHANDLE",
       WithArgs(CallHeader(kXid, kNfs, 3, 19, UnixCred()), HexBytes("00000001 ab000000")),
       "80000020 11223344 00000001 00000000 00000000 00000000 00000000"
       " 00002711 00000000"},          // NFS3ERR_BADHANDLE, no attributes
      {"PATHCONF of a 21-byte handle is NFS3ERR_BADHANDLE",
       WithArgs(CallHeader(kXid, kNfs, 3, 20, UnixCred()),
                Opaque(HexBytes("00 00 00 00 04 03 00 00 01 02 00 00 10 00 00 00 07 00 00 00 00"))),
       "80000020 11223344 00000001 00000000 00000000 00000000 00000000"
       " 00002711 00000000"},
  };
}

// What a call other than NULL from an unreserved port gets: MSG_DENIED, AUTH_ERROR,
// AUTH_TOOWEAK.
constexpr const char* kTooWeakReply = "80000014 11223344 00000001 00000001 00000001 00000005";

// The reply bytes as they travel over UDP.
inline Bytes UdpForm(const char* reply) {
  Bytes b = HexBytes(reply);
  return Bytes(b.begin() + 4, b.end());
}

}  // namespace qorv::fs::test
