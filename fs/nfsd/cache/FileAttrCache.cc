/*
 * Fills the layout cache from attribute records and hands copies to callers. AddFileAttr stores a
 * complete record of a regular file, then answers from the cached entry; GetFileAttr reads the
 * cache and does nothing on a miss. Both copy through CopyScalars, so a caller never receives a
 * cached ACE list.
 */
#include "fs/nfsd/cache/FileAttrCache.h"

#include "fs/nfsd/Shareway.h"

namespace qorv::fs {

void FileAttr::SetFrom(const AttrMsg& attr) {
  compressed = attr.cancompress();
  compressorType = attr.has_compressortype() ? static_cast<uint8_t>(attr.compressortype()) : 0;
  chunksize = attr.chunksize();
  wireSecurityEnabled = attr.has_wiresecurityenabled() && attr.wiresecurityenabled();
  dataInPrimaryFid = attr.has_datainprimaryfid() ? attr.datainprimaryfid() : true;
}

void FileAttr::CopyScalars(const FileAttr& other) {
  compressed = other.compressed;
  compressorType = other.compressorType;
  chunksize = other.chunksize;
  wireSecurityEnabled = other.wireSecurityEnabled;
  dataInPrimaryFid = other.dataInPrimaryFid;
  aces.Clear();
}

bool IsCompleteFileAttr(const AttrMsg& attr) {
  return attr.has_type() && attr.has_cancompress() && attr.has_chunksize();
}

// For a regular file the caller's copy comes from the cache when an entry exists, so a partial
// record still yields the last complete layout. Without an entry it is built from attr itself,
// absent fields taking SetFrom's defaults. Other types touch fAttr only for the two attribute-file
// flags, the one case that delivers ACEs.
void Shareway::AddFileAttr(const NFSFileHandle* fh, const AttrMsg& attr,
                           const FileACEs* fileAces, FileAttr* fAttr) {
  if (attr.type() != FTRegular) {
    if ((fh->flags == F_DfsAttrsFile || fh->flags == F_TierAttrsFile) && fAttr != nullptr) {
      fAttr->SetFrom(attr);
      if (fileAces != nullptr) {
        fAttr->aces.CopyFrom(*fileAces);
      } else {
        fAttr->aces.Clear();
      }
    }
    return;
  }
  CachedFileAttr* cached = fileAttrCache_->Get(fh);
  if (IsCompleteFileAttr(attr)) {
    // A layout that changed (a new chunk size, compression turned on) must reach the data
    // path at once: the cached entry follows every complete record.
    if (cached == nullptr) {
      cached = fileAttrRecords_.Take();
      if (cached != nullptr) {
        // The key handed to Put points into the record, so the handle must be filled first.
        cached->handle.CopyFrom(fh);
        if (CachedFileAttr* old = fileAttrCache_->Put(&cached->handle, cached)) {
          fileAttrRecords_.Give(old);
        }
      }
    }
    if (cached != nullptr) {
      cached->fAttr.SetFrom(attr);
      cached->fAttr.aces.Clear();
    }
  }
  if (fAttr == nullptr) return;
  if (cached != nullptr) {
    fAttr->CopyScalars(cached->fAttr);
  } else {
    fAttr->SetFrom(attr);
    fAttr->aces.Clear();
  }
}

bool Shareway::GetFileAttr(const NFSFileHandle* fh, FileAttr* fAttr) {
  CachedFileAttr* cached = fileAttrCache_->Get(fh);
  if (cached == nullptr) return false;
  if (fAttr != nullptr) fAttr->CopyScalars(cached->fAttr);
  return true;
}

}  // namespace qorv::fs
