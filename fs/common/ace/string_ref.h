// A borrowed byte range: not owned, not necessarily NUL-terminated.
#pragma once

#include <cstddef>

namespace qorv::fs {

struct StringRef {
  const char* data_ = nullptr;
  size_t size_ = 0;

  StringRef() = default;
  StringRef(const char* data, size_t size) : data_(data), size_(size) {}
};

}  // namespace qorv::fs
