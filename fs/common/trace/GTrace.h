#pragma once
// The process-wide trace object: per-module levels and the writer family of the NFS code.
// A call site looks like
//   GT->Gtrace(QORV_FILE_ID, __LINE__, Module::NFSD, TraceLevel::Info, uid,
//              "lookup %s in %u", name, inode);
// The level is tested inline at the call site; a dropped entry copies nothing. The entry's
// type and length follow from the argument list at compile time, and the format is checked
// against the arguments at compile time. Arguments are integers, enums or pointers (one word
// each) and C strings (one slot, at most 63 characters kept); pass each in its own type, the
// format follows printf's rules for that type.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "fs/common/trace/FileId.h"
#include "fs/common/trace/GTraceSingleThread.h"
#include "fs/common/trace/ModuleInfo.h"
#include "fs/common/trace/PrintfFormat.h"
#include "fs/common/trace/TraceTypes.h"

namespace qorv::fs {

namespace trace_detail {

struct Shape {
  uint8_t type;     // entry type; BadShape when the writers have no such form
  uint8_t strings;  // string slots
  uint8_t ints;     // integer words
};
inline constexpr uint8_t BadShape = 255;
inline constexpr unsigned MaxIntArgs = 16;

// Strings first (types 17, 18), integers first (21, 22), only integers (0..16), three or four
// strings (20, 19).
template <class... A>
constexpr Shape ShapeOf() {
  constexpr unsigned n = sizeof...(A);
  constexpr bool isStr[n + 1] = {(fmtcheck::KindOf<A>() == fmtcheck::ArgKind::String)..., false};
  unsigned strs = 0, leading = 0, trailing = 0;
  for (unsigned i = 0; i < n; ++i) strs += isStr[i];
  while (leading < n && isStr[leading]) ++leading;
  while (trailing < n && isStr[n - 1 - trailing]) ++trailing;
  const unsigned ints = n - strs;
  auto shape = [](unsigned type, unsigned s, unsigned k) {
    return Shape{static_cast<uint8_t>(type), static_cast<uint8_t>(s), static_cast<uint8_t>(k)};
  };
  if (ints > MaxIntArgs) return shape(BadShape, 0, 0);
  if (strs == 0) return shape(ints, 0, ints);
  if (strs == 3 && ints == 0) return shape(20, 3, 0);
  if (strs == 4 && ints == 0) return shape(19, 4, 0);
  if (strs > 2) return shape(BadShape, 0, 0);
  if (leading == strs) return shape(16 + strs, strs, ints);
  if (trailing == strs) return shape(20 + strs, strs, ints);
  return shape(BadShape, 0, 0);
}

template <class T>
inline uint64_t Word(T v) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(v));
  } else if constexpr (std::is_enum_v<T>) {
    return Word(static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <class T>
inline const char* Str(T v) {
  if constexpr (std::is_same_v<T, std::nullptr_t>) {
    return nullptr;
  } else {
    return reinterpret_cast<const char*>(v);
  }
}

// At most bytes - 1 characters and a terminating 0; a null string is kept as "(nil)".
inline void CopySlot(char* slot, size_t bytes, const char* s) {
  strncpy(slot, s != nullptr ? s : "(nil)", bytes);
  slot[bytes - 1] = 0;
}

}  // namespace trace_detail

class GTrace {
 public:
  static constexpr int MaxRings = 32;

  GTrace();
  GTrace(const GTrace&) = delete;
  GTrace& operator=(const GTrace&) = delete;

  // Sets the ring up (thrCount must be 1); returns the ring's Initialize result, or 22.
  int Initialize(uint32_t size, GTraceMode mode, bool isFileClient, const char* logFile,
                 int maxLogSize, uint32_t thrCount, uint32_t iid, uint32_t maxstrlen);

  // The process's ring; null before Initialize. Any thread.
  GTraceSingleThread* GetMyGT() const { return GTArray[0]; }

  // Whether an entry of this module and level is written; ids above 93 pass only FATAL.
  bool IsOn(Module module, TraceLevel level) const {
    unsigned id = static_cast<unsigned>(module);
    int current = id < ModuleCount ? traceLevel[id].load(std::memory_order_relaxed) : 0;
    return static_cast<int>(level) <= current;
  }

  int GetLevel(Module module) const;
  // Takes effect for later calls on every thread.
  void SetLevel(Module module, int level);

  template <class... A>
  void Gtrace(FileId fileId, uint16_t line, Module module, TraceLevel level, uint64_t uid,
              TraceFormat<std::type_identity_t<A>...> fmt, A... args) {
    static_assert(trace_detail::ShapeOf<A...>().type != trace_detail::BadShape,
                  "trace arguments: up to 16 integers with at most two strings before or "
                  "after them, or three or four strings");
    if (__builtin_expect(!IsOn(module, level), 1)) return;
    Write<A...>(fileId, line, module, level, uid, fmt.get(), args...);
  }

 private:
  template <class... A>
  [[gnu::noinline]] void Write(FileId fileId, uint16_t line, Module module, TraceLevel level,
                               uint64_t uid, const char* fmt, A... args);

  GTraceSingleThread* GTArray[MaxRings] = {};
  GTraceSingleThread gtSingleObj;
  uint8_t thrCount_ = 1;
  uint8_t numInstances_ = 1;
  std::atomic<int32_t> traceLevel[ModuleCount];
};

// Set once by Log::Init before other threads start.
extern GTrace* GT;

template <class... A>
void GTrace::Write(FileId fileId, uint16_t line, Module module, TraceLevel level, uint64_t uid,
                   const char* fmt, A... args) {
  constexpr trace_detail::Shape shape = trace_detail::ShapeOf<A...>();
  GTraceSingleThread* ring = GetMyGT();
  if (ring == nullptr) return;
  const uint32_t slotWords = ring->MaxStrLen() / 8;
  uint64_t* payload = nullptr;
  GTraceSingleThread::Entry* e = ring->AllocEntry(shape.strings * slotWords + shape.ints, &payload);
  if (e == nullptr) return;
  e->level = static_cast<uint8_t>(level);
  e->module = static_cast<uint8_t>(module);
  e->type = shape.type;
  e->source = {static_cast<uint16_t>(fileId), line};
  e->fmt = fmt;
  e->userDefID = uid;
  TraceNow(&e->timestamp);
  // String slots first, in argument order, then the integer words.
  uint32_t slot = 0;
  uint32_t word = shape.strings * slotWords;
  [[maybe_unused]] auto store = [&](auto v) {
    if constexpr (fmtcheck::KindOf<decltype(v)>() == fmtcheck::ArgKind::String) {
      trace_detail::CopySlot(reinterpret_cast<char*>(payload + slot++ * slotWords),
                             slotWords * 8, trace_detail::Str(v));
    } else {
      payload[word++] = trace_detail::Word(v);
    }
  };
  (store(args), ...);
  ring->FlushEntry(e, payload, level == TraceLevel::Fatal);
}

}  // namespace qorv::fs
