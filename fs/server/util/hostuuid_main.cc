// hostuuid: prints this host's identifier as 16 lower-case hexadecimal digits and a line end,
// the form the gateway reads from its "/hostid" file. Arguments are ignored.
#include <cstdio>

#include "fs/server/util/hostuuid.h"

int main(int, char**) {
  uint64_t id = 0;
  int st = qorv::fs::hostuuid::GetUUID(&id);
  if (st != 0) return st;  // the system keeps the low 8 bits: -1 exits 255
  printf("%016llx\n", static_cast<unsigned long long>(id));
  return 0;
}
