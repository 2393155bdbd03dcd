#pragma once
// The module table: 94 modules, each with a name, a default level and the functions that print
// the 64-bit identifier of its entries. Every entry of this system belongs to NFSD.
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace qorv::fs {

// Rows other than NFSD are placeholders kept so that trace control sees the full table.
#define QORV_TRACE_MODULES(X)                                                                   \
  X(MOD0) X(MOD1) X(MOD2) X(MOD3) X(MOD4) X(MOD5) X(MOD6) X(MOD7) X(MOD8) X(MOD9) X(MOD10)    \
  X(MOD11) X(MOD12) X(MOD13) X(MOD14) X(MOD15) X(MOD16) X(MOD17) X(MOD18) X(MOD19) X(MOD20)   \
  X(MOD21) X(MOD22) X(MOD23) X(MOD24) X(MOD25) X(MOD26) X(MOD27) X(MOD28) X(MOD29) X(MOD30)   \
  X(MOD31) X(MOD32) X(MOD33) X(MOD34) X(MOD35) X(MOD36) X(MOD37) X(MOD38) X(MOD39) X(MOD40)   \
  X(MOD41) X(MOD42) X(MOD43) X(NFSD) X(MOD45) X(MOD46) X(MOD47) X(MOD48) X(MOD49) X(MOD50)    \
  X(MOD51) X(MOD52) X(MOD53) X(MOD54) X(MOD55) X(MOD56) X(MOD57) X(MOD58) X(MOD59) X(MOD60)   \
  X(MOD61) X(MOD62) X(MOD63) X(MOD64) X(MOD65) X(MOD66) X(MOD67) X(MOD68) X(MOD69) X(MOD70)   \
  X(MOD71) X(MOD72) X(MOD73) X(MOD74) X(MOD75) X(MOD76) X(MOD77) X(MOD78) X(MOD79) X(MOD80)   \
  X(MOD81) X(MOD82) X(MOD83) X(MOD84) X(MOD85) X(MOD86) X(MOD87) X(MOD88) X(MOD89) X(MOD90)   \
  X(MOD91) X(MOD92) X(MOD93)

enum class Module : uint8_t {
#define QORV_MODULE_ENUM(name) name,
  QORV_TRACE_MODULES(QORV_MODULE_ENUM)
#undef QORV_MODULE_ENUM
  Total
};
static_assert(static_cast<int>(Module::NFSD) == 44 && static_cast<int>(Module::Total) == 94);

inline constexpr size_t ModuleCount = static_cast<size_t>(Module::Total);

// One row of the module table. printIDBuf returns what snprintf would: the characters it
// would write given room. A row with null print-id functions prints no identifier.
struct moduleInfo {
  const char* name;
  uint8_t defaultLevel;
  void (*printID)(FILE* out, uint64_t id);
  int (*printIDBuf)(char* buf, size_t len, uint64_t id);
};

extern const moduleInfo ModuleInfo[ModuleCount];

// "a.b.c.d[0xtid] ": the client's IPv4 address from the upper 32 bits (first part in the top
// byte) and the transaction id from the lower 32 bits ("0" when zero).
void NFSPrintID(FILE* out, uint64_t id);
int NFSPrintID(char* buf, size_t len, uint64_t id);

}  // namespace qorv::fs
