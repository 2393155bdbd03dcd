// The data-layout attributes of regular files that READ and WRITE need on every call: chunk
// size, compression, wire security and whether the first 64 KiB live in the file's own fid.
// Kept per file in Shareway::fileAttrCache_ (1024 files, no lifetime) and refreshed from every
// complete attribute record of a regular file; the functions are Shareway's
// (AddFileAttr, GetFileAttr).
#pragma once

#include <cstdint>

#include "fs/nfsd/NFSFileHandle.h"
#include "fs/nfsd/cache/KeyHash.h"
#include "fs/nfsd/cache/LRU.h"
#include "fs/proto/common.pb.h"

namespace qorv::fs {

// Copied into each READ and WRITE handle.
struct FileAttr {
  bool compressed = false;           // cancompress
  uint8_t compressorType = 0;        // compressortype, 0 when absent
  uint64_t chunksize = 0;            // chunksize, 0 when absent
  bool wireSecurityEnabled = false;  // wiresecurityenabled, false when absent
  FileACEs aces;                     // empty in every cached entry
  bool dataInPrimaryFid = true;      // datainprimaryfid, true when absent

  // The five scalar fields from attr by the rules above (aces untouched).
  void SetFrom(const AttrMsg& attr);
  // The five scalar fields of other, and an empty ACE list.
  void CopyScalars(const FileAttr& other);
};

// A record carries its type and every layout field that has no default: the cached layout may
// then be replaced by it. A record without them (a partial one) never changes or creates an
// entry.
bool IsCompleteFileAttr(const AttrMsg& attr);

struct CachedFileAttr {
  FileAttr fAttr;
  NFSFileHandle handle;  // the key
};

using FileAttrCache =
    LRU<const NFSFileHandle*, CachedFileAttr*, KeyFn<NFSHandleHash>, KeyFn<NFSHandleEq>>;

constexpr uint32_t FileAttrTabSize = 1024;

}  // namespace qorv::fs
