// The cluster's attribute messages as NFS version 3 structures and back: fattr3, wcc_data,
// sattr3 and the time values (the cluster counts hundreds of microseconds).
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/ServerStart.h"
#include "fs/nfsd/Shareway.h"
#include "fs/nfsd/ops/OperationFrame.h"

namespace qorv::fs {

namespace {

constexpr uint32_t kHusecPerSec = 10000;
// One cluster unit is 100000 ns, so the largest remainder, 9999 units, becomes 999900000 ns and
// stays below a full second.
constexpr uint32_t kNsecPerHusec = 100000;
constexpr uint32_t kAllPermissions = 0777;

// An absent time is written as zero instead of being skipped, so the output does not keep whatever
// it held before.
void TimeOrZero(bool has, const FileTimeMsg& t, nfstime3* out) {
  if (has) {
    Shareway::PopulateNfsTime3(t, out);
  } else {
    *out = nfstime3{};
  }
}

}  // namespace

// The record a supplies the values, while fh supplies the identity behind fileid and the trace
// lines. The handle therefore has to belong to the object that the record describes.
void Shareway::Populatefattr3(const NFSFileHandle* fh, const AttrMsg& a, fattr3* out) {
  switch (a.type()) {
    case FTRegular:
    case FTFilelet:
      out->type = NF3REG;
      break;
    case FTDirectory:
    case FTVolLink:
      out->type = NF3DIR;
      break;
    case FTSymlink:
    case FTKvstore:
      out->type = NF3LNK;
      break;
    case FTDevice:
      if (!a.has_subtype()) {
        NFSD_TRACE(Err, 0, "Populatefattr3: Missing FileSubType [nfsfh=%u.%u.%u.%u.%u]",
                   QORV_FH_ARGS(*fh));
        break;
      }
      switch (a.subtype()) {
        case FSTDevPipe:
          out->type = NF3FIFO;
          break;
        case FSTDevSocket:
          out->type = NF3SOCK;
          break;
        case FSTDevBlock:
          out->type = NF3BLK;
          break;
        case FSTDevChar:
          out->type = NF3CHR;
          break;
        default:
          NFSD_TRACE(Err, 0, "Populatefattr3: Unknown FileSubType: %d [nfsfh=%u.%u.%u.%u.%u]",
                     static_cast<int>(a.subtype()), QORV_FH_ARGS(*fh));
          break;
      }
      break;
    default:
      NFSD_TRACE(Err, 0, "Populatefattr3: Unknown FileType: %d [nfsfh=%u.%u.%u.%u.%u]",
                 static_cast<int>(a.type()), QORV_FH_ARGS(*fh));
      break;
  }
  // The device numbers are written for block and character devices alone; for other types rdev is
  // left as it was.
  if (out->type == NF3BLK || out->type == NF3CHR) {
    out->rdev.specdata1 = a.has_major() ? static_cast<uint32_t>(a.major()) : 0;
    out->rdev.specdata2 = a.has_minor() ? static_cast<uint32_t>(a.minor()) : 0;
  }
  out->mode = a.mode();
  out->nlink = a.nlink();
  out->uid = a.uid();
  out->gid = a.gid();
  out->size = a.size();
  out->used = a.size();
  // fsid comes from one member whatever cluster fh names, so the cluster has to enter fileid:
  // FileIdOf takes clusterID together with cid and cinum.
  out->fsid = SlashQorvClusterId_;
  out->fileid = ops::FileIdOf(fh->clusterID, fh->cid, fh->cinum);
  TimeOrZero(a.has_atime(), a.atime(), &out->atime);
  TimeOrZero(a.has_mtime(), a.mtime(), &out->mtime);
  TimeOrZero(a.has_ctime(), a.ctime(), &out->ctime);
  // This has to follow the plain mode assignment, which it replaces outright: a record with mode
  // 0640 and hasace set is reported as 0777.
  if (windowsAceSupport_ && a.has_hasace() && a.hasace()) {
    NFSD_TRACE(Debug, 0, "Allowing all permissions for  [nfsfh=%u.%u.%u.%u.%u]",
               QORV_FH_ARGS(*fh));
    out->mode = kAllPermissions;
  }
}

// The two halves are independent. A missing half is marked by attributes_follow = FALSE and its
// attributes are left unwritten, so a reader must test the flag first.
void Shareway::PopulateWccData(const NFSFileHandle* child, bool hasBefore,
                               const AttrWeakMsg& before, bool hasAfter, const AttrMsg& after,
                               wcc_data* wcc, const NFSFileHandle* parent) {
  if (hasBefore) {
    wcc->before.attributes_follow = TRUE;
    wcc_attr& w = wcc->before.attributes;
    w.size = before.size();
    TimeOrZero(before.has_mtime(), before.mtime(), &w.mtime);
    TimeOrZero(before.has_ctime(), before.ctime(), &w.ctime);
  } else {
    wcc->before.attributes_follow = FALSE;
    NFSD_TRACE(Info, 0, "Wcc Data: No before_attributes");
  }
  if (hasAfter) {
    wcc->after.attributes_follow = TRUE;
    // A given parent means that after describes the directory, so its handle must be the one that
    // yields fileid.
    Populatefattr3(parent != nullptr ? parent : child, after, &wcc->after.attributes);
  } else {
    wcc->after.attributes_follow = FALSE;
    NFSD_TRACE(Info, 0, "Wcc Data: No after_attributes");
  }
}

// A husec count of a second or more carries into the seconds.
void Shareway::PopulateNfsTime3(const FileTimeMsg& t, nfstime3* out) {
  // For example, sec 5 with husec 12345 gives 6 seconds and 2345 * 100000 = 234500000 ns.
  out->seconds = t.sec() + t.husec() / kHusecPerSec;
  out->nseconds = (t.husec() % kHusecPerSec) * kNsecPerHusec;
}

// The division drops what is finer than a cluster unit: 123456789 ns becomes 1234 units, which
// PopulateNfsTime3 turns back into 123400000 ns.
void Shareway::PopulateFileTimeMsg(const nfstime3* t, FileTimeMsg* out) {
  out->set_sec(t->seconds);
  out->set_husec(t->nseconds / kNsecPerHusec);
}

// Returns how many attributes were put into out, at most six. SetAttr keeps the count and sends no
// change when it is 0. With setSize false a requested size is neither copied nor counted.
uint8_t Shareway::MapSattr3ToSetattrMsg(const sattr3* in, SetattrMsg* out, bool setSize) {
  uint8_t n = 0;
  if (in->mode.set_it) {
    out->set_mode(in->mode.mode);
    ++n;
  }
  if (in->uid.set_it) {
    out->set_uid(in->uid.uid);
    ++n;
  }
  if (in->gid.set_it) {
    out->set_gid(in->gid.gid);
    ++n;
  }
  if (in->size.set_it && setSize) {
    NFSD_TRACE(Debug, 0, "Setting size=%lu", static_cast<unsigned long>(in->size.size));
    out->set_size64(in->size.size);
    ++n;
  }
  // Server time sends a flag without a time value; client time sends the converted value. A field
  // that asks for neither adds nothing to out or to the count.
  if (in->atime.set_it == SET_TO_SERVER_TIME) {
    out->set_setserveratime(true);
    ++n;
  } else if (in->atime.set_it == SET_TO_CLIENT_TIME) {
    PopulateFileTimeMsg(&in->atime.atime, out->mutable_atime());
    ++n;
  }
  if (in->mtime.set_it == SET_TO_SERVER_TIME) {
    out->set_setservermtime(true);
    ++n;
  } else if (in->mtime.set_it == SET_TO_CLIENT_TIME) {
    PopulateFileTimeMsg(&in->mtime.mtime, out->mutable_mtime());
    ++n;
  }
  return n;
}

// Fills in the caller's own ids where the client named none. An id that the client did set is not
// copied here, and without Unix credentials out stays unchanged.
void Shareway::SetUserGroupInfo(const sattr3* in, SetattrMsg* out, OncRpcContext* c) {
  if (c->aup == nullptr) return;
  if (!in->uid.set_it) out->set_uid(c->aup->aup_uid);
  if (!in->gid.set_it) out->set_gid(c->aup->aup_gid);
}

}  // namespace qorv::fs
