#pragma once
// What the secure test peer (secure_peer_main.cc) serves and understands, shared by the peer
// and the tests: its probe program, and the commands it reads on standard input.
#include <cstdint>

namespace qorv::fs::test {

// The cluster of the secure tests.
constexpr const char* kSecureCluster = "secure.c";

// Served on the RPC thread of the peer; requests and replies are Key messages carrying text.
constexpr uint16_t kProbeProgram = 7101;
enum ProbeProc : uint16_t {
  kProbeEcho = 1,  // reply: the request's text
  kProbeWho = 2,   // reply: "uid=U keynum=N expiry=E imp=I scoped=S tenant=T renews=R" of the
                   // caller's binding (its obtained ticket, key count and permissions)
};

// Commands on the peer's standard input, one per line, each answered by one line on its
// standard output:
//   "tick N"   N runs of the call timer on the RPC thread      -> "ticked <era>"
//   "clock S"  the wall clock moves S seconds ahead (in total)  -> "clock <S>"

}  // namespace qorv::fs::test
