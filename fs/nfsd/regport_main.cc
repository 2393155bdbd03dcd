// regport: sets or clears one registration of the host's port mapper.
//   regport set program version protocol port   (protocol 6 TCP, 17 UDP)
//   regport unset program version               (every protocol of that program and version)
// Exits 0 when the port mapper accepts the request, 1 otherwise or on a bad command line.
#include <rpc/rpc.h>
#include <rpc/pmap_clnt.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
// libtirpc's pmap_set never frees the 16-byte address it builds; not this program's leak.
extern "C" const char* __lsan_default_suppressions() { return "leak:__rpc_uaddr2taddr_af\n"; }
#endif

namespace {

// A decimal word as the server writes it; whatever does not parse reads as 0, and values are
// taken modulo 2^32 as 32-bit signed numbers.
int32_t Word(const char* s) {
  return static_cast<int32_t>(static_cast<uint32_t>(strtoll(s, nullptr, 10)));
}

u_long Widen(int32_t v) { return static_cast<u_long>(static_cast<long>(v)); }

int Usage(const char* self) {
  printf("Usage: \n\t Set : %s set program version protocol port \n\t Unset : %s unset program "
         "version \n",
         self, self);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 6 && strcmp(argv[1], "set") == 0) {
    const uint16_t port = static_cast<uint16_t>(Word(argv[5]));
    return pmap_set(Widen(Word(argv[2])), Widen(Word(argv[3])), Word(argv[4]), port) ? 0 : 1;
  }
  if (argc >= 4 && strcmp(argv[1], "unset") == 0) {
    return pmap_unset(Widen(Word(argv[2])), Widen(Word(argv[3]))) ? 0 : 1;
  }
  return Usage(argc > 0 ? argv[0] : "regport");
}
