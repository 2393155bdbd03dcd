#pragma once
// The source-file table: every trace entry names its source file by a row of FileIdInfo. The
// rows come from the build (cmake/FileIds.cmake), one per source file, in path order.
#include <cstddef>
#include <cstdint>

namespace qorv::fs {

enum class FileId : uint16_t {
#define QORV_FILE_ROW(path, name) name,
#include "fs/common/trace/FileIdList.inc"
#undef QORV_FILE_ROW
  Total
};

// Paths relative to the source root, indexed by FileId; the last row is "Total".
inline constexpr const char* FileIdInfo[] = {
#define QORV_FILE_ROW(path, name) path,
#include "fs/common/trace/FileIdList.inc"
#undef QORV_FILE_ROW
    "Total"};

inline constexpr size_t FileIdCount = sizeof(FileIdInfo) / sizeof(FileIdInfo[0]);
static_assert(FileIdCount == static_cast<size_t>(FileId::Total) + 1,
              "the enumeration and the table list the same files");

// Path of a row for a printed line; "?" for an id outside the table.
inline const char* FileIdPath(uint16_t id) { return id < FileIdCount ? FileIdInfo[id] : "?"; }

namespace fileid_detail {
constexpr size_t Length(const char* s) {
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}
// True when path ends with the relative name rel, at a directory boundary.
constexpr bool EndsWithPath(const char* path, const char* rel) {
  size_t p = Length(path), r = Length(rel);
  if (r > p) return false;
  for (size_t i = 0; i < r; ++i)
    if (path[p - r + i] != rel[i]) return false;
  return p == r || path[p - r - 1] == '/';
}
void SourceFileIsNotInTheFileIdTable();  // never defined: reaching it is the compile error
}  // namespace fileid_detail

// The row of a source file named by __FILE__; a file outside the table does not compile.
consteval FileId FileIdOf(const char* file) {
  for (size_t i = 0; i + 1 < FileIdCount; ++i) {
    if (fileid_detail::EndsWithPath(file, FileIdInfo[i])) return static_cast<FileId>(i);
  }
  fileid_detail::SourceFileIsNotInTheFileIdTable();
  return FileId::Total;
}

}  // namespace qorv::fs

// The FileId of the source file it is written in.
#define QORV_FILE_ID (::qorv::fs::FileIdOf(__FILE__))
