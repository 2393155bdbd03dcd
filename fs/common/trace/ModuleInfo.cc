/*
 * Expands the module list through Row into a constant table in which the NFSD row gets the two
 * NFSPrintID overloads and the other rows get null print functions. Both overloads use one format
 * and one split of the identifier, so file and buffer output agree.
 */
#include "fs/common/trace/ModuleInfo.h"

#include "fs/common/trace/TraceTypes.h"

namespace qorv::fs {

namespace {

constexpr const char* kNfsIdFormat = "%d.%d.%d.%d[%#lx] ";

// A shorter name mismatches at its NUL, so nothing past its end is read.
constexpr bool IsNfsd(const char* name) {
  const char* want = "NFSD";
  for (; *want; ++want, ++name)
    if (*name != *want) return false;
  return *name == 0;
}

constexpr moduleInfo Row(const char* name) {
  constexpr uint8_t info = static_cast<uint8_t>(TraceLevel::Info);
  if (IsNfsd(name)) {
    return {name, info, static_cast<void (*)(FILE*, uint64_t)>(&NFSPrintID),
            static_cast<int (*)(char*, size_t, uint64_t)>(&NFSPrintID)};
  }
  return {name, info, nullptr, nullptr};
}

int Part(uint64_t id, int shift) { return static_cast<int>((id >> shift) & 0xff); }

}  // namespace

const moduleInfo ModuleInfo[ModuleCount] = {
#define QORV_MODULE_ROW(name) Row(#name),
    QORV_TRACE_MODULES(QORV_MODULE_ROW)
#undef QORV_MODULE_ROW
};

void NFSPrintID(FILE* out, uint64_t id) {
  fprintf(out, kNfsIdFormat, Part(id, 56), Part(id, 48), Part(id, 40), Part(id, 32),
          static_cast<unsigned long>(id & 0xffffffffu));
}

int NFSPrintID(char* buf, size_t len, uint64_t id) {
  return snprintf(buf, len, kNfsIdFormat, Part(id, 56), Part(id, 48), Part(id, 40), Part(id, 32),
                  static_cast<unsigned long>(id & 0xffffffffu));
}

}  // namespace qorv::fs
