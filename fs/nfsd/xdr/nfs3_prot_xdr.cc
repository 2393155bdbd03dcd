/*
 * Translates between the NFS version 3 structures and their XDR byte stream, in whichever
 * direction the stream is set to. Leaf codecs hand integers, strings and handles to the shared
 * helpers or the RPC library, record codecs join them with &&, and the per-procedure codecs
 * combine the records. The order of the && operands is therefore the wire order, and the first
 * failure stops the rest. Optional parts and unions code their flag or discriminant first and then
 * use it to decide what follows. Directory lists run through XdrChain with a body function that
 * leaves the link out.
 */
#include "fs/nfsd/xdr/nfs3_prot.h"

#include "fs/nfsd/xdr/xdr_helpers.h"

namespace qorv::fs {
namespace {

// A result's status, then the arm it selects.
template <class Ok, class Fail>
bool_t XdrResult(XDR* x, nfsstat3* status, Ok* ok, bool_t (*okCodec)(XDR*, Ok*), Fail* fail,
                 bool_t (*failCodec)(XDR*, Fail*)) {
  // The status has to be coded before it is tested, because on decoding this call fills it in. ok
  // and fail point at two arms of one union, and just the selected one is handed on.
  if (!xdr_nfsstat3(x, status)) return FALSE;
  // An unlisted status also lands in the failure arm, as only the value 0 counts as success.
  return *status == NFS3_OK ? okCodec(x, ok) : failCodec(x, fail);
}

// The link is left out because XdrChain gets it as a member pointer. Coding it here as well would
// put the rest of the chain on the wire twice.
bool_t EntryBody(XDR* x, entry3* p) {
  return xdr_fileid3(x, &p->fileid) && xdr_filename3(x, &p->name) && xdr_cookie3(x, &p->cookie);
}

bool_t EntryPlusBody(XDR* x, entryplus3* p) {
  return xdr_fileid3(x, &p->fileid) && xdr_filename3(x, &p->name) &&
         xdr_cookie3(x, &p->cookie) && xdr_post_op_attr(x, &p->name_attributes) &&
         xdr_post_op_fh3(x, &p->name_handle);
}

}  // namespace

// ---- basic types ----

bool_t xdr_cookieverf3(XDR* x, cookieverf3 p) { return xdr_opaque(x, p, NFS3_COOKIEVERFSIZE); }
// A fixed-size opaque has no length prefix, and 8 is a multiple of 4, so a verifier takes exactly
// 8 bytes with no padding.
bool_t xdr_createverf3(XDR* x, createverf3 p) { return xdr_opaque(x, p, NFS3_CREATEVERFSIZE); }
bool_t xdr_writeverf3(XDR* x, writeverf3 p) { return xdr_opaque(x, p, NFS3_WRITEVERFSIZE); }
bool_t xdr_uint64(XDR* x, uint64* p) { return xdr_u_quad_t(x, p); }
bool_t xdr_cookie3(XDR* x, cookie3* p) { return xdr_uint64(x, p); }
bool_t xdr_size3(XDR* x, size3* p) { return xdr_uint64(x, p); }
bool_t xdr_fileid3(XDR* x, fileid3* p) { return xdr_uint64(x, p); }
bool_t xdr_offset3(XDR* x, offset3* p) { return xdr_uint64(x, p); }
bool_t xdr_uint32(XDR* x, uint32* p) { return XdrUint32(x, p); }
bool_t xdr_mode3(XDR* x, mode3* p) { return XdrUint32(x, p); }
bool_t xdr_uid3(XDR* x, uid3* p) { return XdrUint32(x, p); }
bool_t xdr_gid3(XDR* x, gid3* p) { return XdrUint32(x, p); }
bool_t xdr_count3(XDR* x, count3* p) { return XdrUint32(x, p); }
bool_t xdr_ftype3(XDR* x, ftype3* p) { return XdrEnum(x, p); }
bool_t xdr_nfsstat3(XDR* x, nfsstat3* p) { return XdrEnum(x, p); }
bool_t xdr_stable_how(XDR* x, stable_how* p) { return XdrEnum(x, p); }
bool_t xdr_time_how(XDR* x, time_how* p) { return XdrEnum(x, p); }
bool_t xdr_createmode3(XDR* x, createmode3* p) { return XdrEnum(x, p); }

// The limit applies to the content, not to the length word or the padding: a 64-byte handle takes
// 68 bytes on the wire, and a 5-byte one takes 4 + 8 = 12.
bool_t xdr_nfs_fh3(XDR* x, nfs_fh3* p) {
  return XdrVarOpaque(x, &p->data.data_val, &p->data.data_len, NFS3_FHSIZE);
}
// No protocol limit is applied to a name here, so a handler sees an overlong one and can answer
// NFS3ERR_NAMETOOLONG. A smaller bound would make the whole argument decode fail instead.
bool_t xdr_filename3(XDR* x, filename3* p) { return XdrBoundedString(x, p, NFS3_UNBOUNDED); }
bool_t xdr_nfspath3(XDR* x, nfspath3* p) { return XdrBoundedString(x, p, NFS3_UNBOUNDED); }

bool_t xdr_diropargs3(XDR* x, diropargs3* p) {
  return xdr_nfs_fh3(x, &p->dir) && xdr_filename3(x, &p->name);
}

bool_t xdr_specdata3(XDR* x, specdata3* p) {
  return xdr_uint32(x, &p->specdata1) && xdr_uint32(x, &p->specdata2);
}

bool_t xdr_nfstime3(XDR* x, nfstime3* p) {
  return xdr_uint32(x, &p->seconds) && xdr_uint32(x, &p->nseconds);
}

// Fields are coded without tags, so swapping two of equal width, such as uid and gid, would go
// unnoticed by the codec. A complete record is 84 bytes: 20 up to gid, 16 for the sizes, 8 for
// rdev, 16 for the two ids and 24 for the times.
bool_t xdr_fattr3(XDR* x, fattr3* p) {
  return xdr_ftype3(x, &p->type) && xdr_mode3(x, &p->mode) && xdr_uint32(x, &p->nlink) &&
         xdr_uid3(x, &p->uid) && xdr_gid3(x, &p->gid) && xdr_size3(x, &p->size) &&
         xdr_size3(x, &p->used) && xdr_specdata3(x, &p->rdev) && xdr_uint64(x, &p->fsid) &&
         xdr_fileid3(x, &p->fileid) && xdr_nfstime3(x, &p->atime) &&
         xdr_nfstime3(x, &p->mtime) && xdr_nfstime3(x, &p->ctime);
}

bool_t xdr_post_op_attr(XDR* x, post_op_attr* p) {
  if (!xdr_bool(x, &p->attributes_follow)) return FALSE;
  // With the flag false nothing more is on the wire and attributes keeps whatever it held, so a
  // reader has to check the flag first.
  return !p->attributes_follow || xdr_fattr3(x, &p->attributes);
}

bool_t xdr_wcc_attr(XDR* x, wcc_attr* p) {
  return xdr_size3(x, &p->size) && xdr_nfstime3(x, &p->mtime) && xdr_nfstime3(x, &p->ctime);
}

bool_t xdr_pre_op_attr(XDR* x, pre_op_attr* p) {
  if (!xdr_bool(x, &p->attributes_follow)) return FALSE;
  return !p->attributes_follow || xdr_wcc_attr(x, &p->attributes);
}

// before and after are coded even when empty, as a lone flag each, so this takes at least 8 bytes
// and at most 28 + 88 = 116.
bool_t xdr_wcc_data(XDR* x, wcc_data* p) {
  return xdr_pre_op_attr(x, &p->before) && xdr_post_op_attr(x, &p->after);
}

bool_t xdr_post_op_fh3(XDR* x, post_op_fh3* p) {
  if (!xdr_bool(x, &p->handle_follows)) return FALSE;
  return !p->handle_follows || xdr_nfs_fh3(x, &p->handle);
}

bool_t xdr_set_mode3(XDR* x, set_mode3* p) {
  if (!xdr_bool(x, &p->set_it)) return FALSE;
  // A false set_it still returns TRUE: leaving the mode alone is a valid request, and the next
  // codec in xdr_sattr3 has to go on from here.
  return !p->set_it || xdr_mode3(x, &p->mode);
}

bool_t xdr_set_uid3(XDR* x, set_uid3* p) {
  if (!xdr_bool(x, &p->set_it)) return FALSE;
  return !p->set_it || xdr_uid3(x, &p->uid);
}

bool_t xdr_set_gid3(XDR* x, set_gid3* p) {
  if (!xdr_bool(x, &p->set_it)) return FALSE;
  return !p->set_it || xdr_gid3(x, &p->gid);
}

bool_t xdr_set_size3(XDR* x, set_size3* p) {
  if (!xdr_bool(x, &p->set_it)) return FALSE;
  // Size 0 with set_it true is a request to truncate, so the test is on the flag and not on the
  // value.
  return !p->set_it || xdr_size3(x, &p->size);
}

bool_t xdr_set_atime(XDR* x, set_atime* p) {
  if (!xdr_time_how(x, &p->set_it)) return FALSE;
  // DONT_CHANGE (0) and SET_TO_SERVER_TIME (1) both end after the discriminant. Testing for
  // nonzero instead would take 8 bytes too many in the server-time case.
  return p->set_it != SET_TO_CLIENT_TIME || xdr_nfstime3(x, &p->atime);
}

bool_t xdr_set_mtime(XDR* x, set_mtime* p) {
  if (!xdr_time_how(x, &p->set_it)) return FALSE;
  return p->set_it != SET_TO_CLIENT_TIME || xdr_nfstime3(x, &p->mtime);
}

// Each part decides its own length, so the position of a later part depends on the earlier ones:
// the flag for uid starts at byte 8 when a mode is present, otherwise at byte 4.
bool_t xdr_sattr3(XDR* x, sattr3* p) {
  return xdr_set_mode3(x, &p->mode) && xdr_set_uid3(x, &p->uid) && xdr_set_gid3(x, &p->gid) &&
         xdr_set_size3(x, &p->size) && xdr_set_atime(x, &p->atime) &&
         xdr_set_mtime(x, &p->mtime);
}

bool_t xdr_sattrguard3(XDR* x, sattrguard3* p) {
  if (!xdr_bool(x, &p->check)) return FALSE;
  return !p->check || xdr_nfstime3(x, &p->obj_ctime);
}

bool_t xdr_createhow3(XDR* x, createhow3* p) {
  if (!xdr_createmode3(x, &p->mode)) return FALSE;
  switch (p->mode) {
    case UNCHECKED:
    case GUARDED:
      // GUARDED and UNCHECKED share an arm: they differ in how an existing name is treated, not in
      // what is sent.
      return xdr_sattr3(x, &p->obj_attributes);
    case EXCLUSIVE:
      return xdr_createverf3(x, p->verf);
  }
  return FALSE;  // no arm for any other mode
}

bool_t xdr_entry3(XDR* x, entry3* p) {
  // The first entry is already at hand and is coded without a marker in front; XdrChain then takes
  // the link and the entries behind it. A reply uses xdr_dirlist3 instead, which starts from the
  // head pointer and so also covers an empty list.
  return EntryBody(x, p) && XdrChain(x, &p->nextentry, EntryBody, &entry3::nextentry);
}

bool_t xdr_entryplus3(XDR* x, entryplus3* p) {
  return EntryPlusBody(x, p) &&
         XdrChain(x, &p->nextentry, EntryPlusBody, &entryplus3::nextentry);
}

bool_t xdr_dirlist3(XDR* x, dirlist3* p) {
  // eof comes after the whole chain, so it is known just when all entries have been decoded. An
  // empty list is 8 bytes: 4 for the end of the chain and 4 for eof.
  return XdrChain(x, &p->entries, EntryBody, &entry3::nextentry) && xdr_bool(x, &p->eof);
}

bool_t xdr_dirlistplus3(XDR* x, dirlistplus3* p) {
  return XdrChain(x, &p->entries, EntryPlusBody, &entryplus3::nextentry) &&
         xdr_bool(x, &p->eof);
}

bool_t xdr_symlinkdata3(XDR* x, symlinkdata3* p) {
  return xdr_sattr3(x, &p->symlink_attributes) && xdr_nfspath3(x, &p->symlink_data);
}

bool_t xdr_devicedata3(XDR* x, devicedata3* p) {
  return xdr_sattr3(x, &p->dev_attributes) && xdr_specdata3(x, &p->spec);
}

bool_t xdr_mknoddata3(XDR* x, mknoddata3* p) {
  if (!xdr_ftype3(x, &p->type)) return FALSE;
  switch (p->type) {
    case NF3CHR:
    case NF3BLK:
      return xdr_devicedata3(x, &p->device);
    case NF3SOCK:
    case NF3FIFO:
      return xdr_sattr3(x, &p->pipe_attributes);
    // Types without an arm succeed with the type word alone, unlike an unknown mode in
    // xdr_createhow3. The arguments then decode fully, and the handler can answer with a status
    // such as NFS3ERR_BADTYPE.
    default:
      return TRUE;
  }
}

// ---- per procedure ----

bool_t xdr_GETATTR3args(XDR* x, GETATTR3args* p) { return xdr_nfs_fh3(x, &p->object); }
bool_t xdr_GETATTR3resok(XDR* x, GETATTR3resok* p) { return xdr_fattr3(x, &p->obj_attributes); }
// XdrResult does not fit because a failed GETATTR has no body: the reply is then 4 bytes, against
// 4 + 84 = 88 on success.
bool_t xdr_GETATTR3res(XDR* x, GETATTR3res* p) {
  if (!xdr_nfsstat3(x, &p->status)) return FALSE;
  return p->status != NFS3_OK || xdr_GETATTR3resok(x, &p->resok);
}

bool_t xdr_SETATTR3args(XDR* x, SETATTR3args* p) {
  return xdr_nfs_fh3(x, &p->object) && xdr_sattr3(x, &p->new_attributes) &&
         xdr_sattrguard3(x, &p->guard);
}
bool_t xdr_SETATTR3resok(XDR* x, SETATTR3resok* p) { return xdr_wcc_data(x, &p->obj_wcc); }
bool_t xdr_SETATTR3resfail(XDR* x, SETATTR3resfail* p) { return xdr_wcc_data(x, &p->obj_wcc); }
// XdrResult ties each arm's pointer type to its codec's parameter type, so pairing resok with the
// resfail codec does not compile.
bool_t xdr_SETATTR3res(XDR* x, SETATTR3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_SETATTR3resok, &p->resfail,
                   xdr_SETATTR3resfail);
}

bool_t xdr_LOOKUP3args(XDR* x, LOOKUP3args* p) { return xdr_diropargs3(x, &p->what); }
// The object's handle is coded without a presence flag, in contrast to xdr_post_op_fh3: a
// successful lookup has to supply one.
bool_t xdr_LOOKUP3resok(XDR* x, LOOKUP3resok* p) {
  return xdr_nfs_fh3(x, &p->object) && xdr_post_op_attr(x, &p->obj_attributes) &&
         xdr_post_op_attr(x, &p->dir_attributes);
}
bool_t xdr_LOOKUP3resfail(XDR* x, LOOKUP3resfail* p) {
  return xdr_post_op_attr(x, &p->dir_attributes);
}
bool_t xdr_LOOKUP3res(XDR* x, LOOKUP3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_LOOKUP3resok, &p->resfail, xdr_LOOKUP3resfail);
}

bool_t xdr_ACCESS3args(XDR* x, ACCESS3args* p) {
  return xdr_nfs_fh3(x, &p->object) && xdr_uint32(x, &p->access);
}
bool_t xdr_ACCESS3resok(XDR* x, ACCESS3resok* p) {
  return xdr_post_op_attr(x, &p->obj_attributes) && xdr_uint32(x, &p->access);
}
bool_t xdr_ACCESS3resfail(XDR* x, ACCESS3resfail* p) {
  return xdr_post_op_attr(x, &p->obj_attributes);
}
bool_t xdr_ACCESS3res(XDR* x, ACCESS3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_ACCESS3resok, &p->resfail, xdr_ACCESS3resfail);
}

bool_t xdr_READLINK3args(XDR* x, READLINK3args* p) { return xdr_nfs_fh3(x, &p->symlink); }
bool_t xdr_READLINK3resok(XDR* x, READLINK3resok* p) {
  return xdr_post_op_attr(x, &p->symlink_attributes) && xdr_nfspath3(x, &p->data);
}
bool_t xdr_READLINK3resfail(XDR* x, READLINK3resfail* p) {
  return xdr_post_op_attr(x, &p->symlink_attributes);
}
bool_t xdr_READLINK3res(XDR* x, READLINK3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_READLINK3resok, &p->resfail,
                   xdr_READLINK3resfail);
}

bool_t xdr_READ3args(XDR* x, READ3args* p) {
  return xdr_nfs_fh3(x, &p->file) && xdr_offset3(x, &p->offset) && xdr_count3(x, &p->count);
}
// data_len must stay the last operand, since the receiver takes whatever comes next as the data.
// data_val is not read, so it may be left unset.
bool_t xdr_READ3resok(XDR* x, READ3resok* p) {
  return xdr_post_op_attr(x, &p->file_attributes) && xdr_count3(x, &p->count) &&
         xdr_bool(x, &p->eof) && xdr_u_int(x, &p->data.data_len);
}
bool_t xdr_READ3resfail(XDR* x, READ3resfail* p) {
  return xdr_post_op_attr(x, &p->file_attributes);
}
bool_t xdr_READ3res(XDR* x, READ3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_READ3resok, &p->resfail, xdr_READ3resfail);
}

// On decoding data_val is left untouched, so it is no pointer to the payload. The next read from
// the stream yields the data, and data_len tells how many bytes belong to it before padding.
bool_t xdr_WRITE3args(XDR* x, WRITE3args* p) {
  return xdr_nfs_fh3(x, &p->file) && xdr_offset3(x, &p->offset) && xdr_count3(x, &p->count) &&
         xdr_stable_how(x, &p->stable) && xdr_u_int(x, &p->data.data_len);
}
bool_t xdr_WRITE3resok(XDR* x, WRITE3resok* p) {
  return xdr_wcc_data(x, &p->file_wcc) && xdr_count3(x, &p->count) &&
         xdr_stable_how(x, &p->committed) && xdr_writeverf3(x, p->verf);
}
bool_t xdr_WRITE3resfail(XDR* x, WRITE3resfail* p) { return xdr_wcc_data(x, &p->file_wcc); }
bool_t xdr_WRITE3res(XDR* x, WRITE3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_WRITE3resok, &p->resfail, xdr_WRITE3resfail);
}

bool_t xdr_CREATE3args(XDR* x, CREATE3args* p) {
  return xdr_diropargs3(x, &p->where) && xdr_createhow3(x, &p->how);
}
bool_t xdr_CREATE3resok(XDR* x, CREATE3resok* p) {
  return xdr_post_op_fh3(x, &p->obj) && xdr_post_op_attr(x, &p->obj_attributes) &&
         xdr_wcc_data(x, &p->dir_wcc);
}
bool_t xdr_CREATE3resfail(XDR* x, CREATE3resfail* p) { return xdr_wcc_data(x, &p->dir_wcc); }
bool_t xdr_CREATE3res(XDR* x, CREATE3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_CREATE3resok, &p->resfail, xdr_CREATE3resfail);
}

bool_t xdr_MKDIR3args(XDR* x, MKDIR3args* p) {
  return xdr_diropargs3(x, &p->where) && xdr_sattr3(x, &p->attributes);
}
// CREATE, MKDIR, SYMLINK and MKNOD share this success layout, though each has its own type and
// codec; a change to one does not reach the others.
bool_t xdr_MKDIR3resok(XDR* x, MKDIR3resok* p) {
  return xdr_post_op_fh3(x, &p->obj) && xdr_post_op_attr(x, &p->obj_attributes) &&
         xdr_wcc_data(x, &p->dir_wcc);
}
bool_t xdr_MKDIR3resfail(XDR* x, MKDIR3resfail* p) { return xdr_wcc_data(x, &p->dir_wcc); }
bool_t xdr_MKDIR3res(XDR* x, MKDIR3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_MKDIR3resok, &p->resfail, xdr_MKDIR3resfail);
}

bool_t xdr_SYMLINK3args(XDR* x, SYMLINK3args* p) {
  return xdr_diropargs3(x, &p->where) && xdr_symlinkdata3(x, &p->symlink);
}
bool_t xdr_SYMLINK3resok(XDR* x, SYMLINK3resok* p) {
  return xdr_post_op_fh3(x, &p->obj) && xdr_post_op_attr(x, &p->obj_attributes) &&
         xdr_wcc_data(x, &p->dir_wcc);
}
bool_t xdr_SYMLINK3resfail(XDR* x, SYMLINK3resfail* p) { return xdr_wcc_data(x, &p->dir_wcc); }
bool_t xdr_SYMLINK3res(XDR* x, SYMLINK3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_SYMLINK3resok, &p->resfail,
                   xdr_SYMLINK3resfail);
}

bool_t xdr_MKNOD3args(XDR* x, MKNOD3args* p) {
  return xdr_diropargs3(x, &p->where) && xdr_mknoddata3(x, &p->what);
}
bool_t xdr_MKNOD3resok(XDR* x, MKNOD3resok* p) {
  return xdr_post_op_fh3(x, &p->obj) && xdr_post_op_attr(x, &p->obj_attributes) &&
         xdr_wcc_data(x, &p->dir_wcc);
}
bool_t xdr_MKNOD3resfail(XDR* x, MKNOD3resfail* p) { return xdr_wcc_data(x, &p->dir_wcc); }
bool_t xdr_MKNOD3res(XDR* x, MKNOD3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_MKNOD3resok, &p->resfail, xdr_MKNOD3resfail);
}

// REMOVE and RMDIR send the same bytes for the same target, so the procedure number alone tells
// them apart.
bool_t xdr_REMOVE3args(XDR* x, REMOVE3args* p) { return xdr_diropargs3(x, &p->object); }
bool_t xdr_REMOVE3resok(XDR* x, REMOVE3resok* p) { return xdr_wcc_data(x, &p->dir_wcc); }
bool_t xdr_REMOVE3resfail(XDR* x, REMOVE3resfail* p) { return xdr_wcc_data(x, &p->dir_wcc); }
bool_t xdr_REMOVE3res(XDR* x, REMOVE3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_REMOVE3resok, &p->resfail, xdr_REMOVE3resfail);
}

bool_t xdr_RMDIR3args(XDR* x, RMDIR3args* p) { return xdr_diropargs3(x, &p->object); }
bool_t xdr_RMDIR3resok(XDR* x, RMDIR3resok* p) { return xdr_wcc_data(x, &p->dir_wcc); }
bool_t xdr_RMDIR3resfail(XDR* x, RMDIR3resfail* p) { return xdr_wcc_data(x, &p->dir_wcc); }
bool_t xdr_RMDIR3res(XDR* x, RMDIR3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_RMDIR3resok, &p->resfail, xdr_RMDIR3resfail);
}

// The two targets have the same type, so a swap here would compile and reverse the rename; from
// has to come first.
bool_t xdr_RENAME3args(XDR* x, RENAME3args* p) {
  return xdr_diropargs3(x, &p->from) && xdr_diropargs3(x, &p->to);
}
bool_t xdr_RENAME3resok(XDR* x, RENAME3resok* p) {
  return xdr_wcc_data(x, &p->fromdir_wcc) && xdr_wcc_data(x, &p->todir_wcc);
}
bool_t xdr_RENAME3resfail(XDR* x, RENAME3resfail* p) {
  return xdr_wcc_data(x, &p->fromdir_wcc) && xdr_wcc_data(x, &p->todir_wcc);
}
bool_t xdr_RENAME3res(XDR* x, RENAME3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_RENAME3resok, &p->resfail, xdr_RENAME3resfail);
}

bool_t xdr_LINK3args(XDR* x, LINK3args* p) {
  return xdr_nfs_fh3(x, &p->file) && xdr_diropargs3(x, &p->link);
}
bool_t xdr_LINK3resok(XDR* x, LINK3resok* p) {
  return xdr_post_op_attr(x, &p->file_attributes) && xdr_wcc_data(x, &p->linkdir_wcc);
}
bool_t xdr_LINK3resfail(XDR* x, LINK3resfail* p) {
  return xdr_post_op_attr(x, &p->file_attributes) && xdr_wcc_data(x, &p->linkdir_wcc);
}
bool_t xdr_LINK3res(XDR* x, LINK3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_LINK3resok, &p->resfail, xdr_LINK3resfail);
}

// With a 32-byte handle the arguments take 36 + 8 + 8 + 4 = 56 bytes. The verifier has a fixed
// size, so count follows it directly.
bool_t xdr_READDIR3args(XDR* x, READDIR3args* p) {
  return xdr_nfs_fh3(x, &p->dir) && xdr_cookie3(x, &p->cookie) &&
         xdr_cookieverf3(x, p->cookieverf) && xdr_count3(x, &p->count);
}
// The codec does not know the count from the request and does not shorten reply to fit it, so the
// list has to be built to the right size beforehand.
bool_t xdr_READDIR3resok(XDR* x, READDIR3resok* p) {
  return xdr_post_op_attr(x, &p->dir_attributes) && xdr_cookieverf3(x, p->cookieverf) &&
         xdr_dirlist3(x, &p->reply);
}
bool_t xdr_READDIR3resfail(XDR* x, READDIR3resfail* p) {
  return xdr_post_op_attr(x, &p->dir_attributes);
}
bool_t xdr_READDIR3res(XDR* x, READDIR3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_READDIR3resok, &p->resfail,
                   xdr_READDIR3resfail);
}

// Two counts end these arguments where READDIR has one, so with a 32-byte handle they take 60
// bytes, 4 more than there.
bool_t xdr_READDIRPLUS3args(XDR* x, READDIRPLUS3args* p) {
  return xdr_nfs_fh3(x, &p->dir) && xdr_cookie3(x, &p->cookie) &&
         xdr_cookieverf3(x, p->cookieverf) && xdr_count3(x, &p->dircount) &&
         xdr_count3(x, &p->maxcount);
}
bool_t xdr_READDIRPLUS3resok(XDR* x, READDIRPLUS3resok* p) {
  return xdr_post_op_attr(x, &p->dir_attributes) && xdr_cookieverf3(x, p->cookieverf) &&
         xdr_dirlistplus3(x, &p->reply);
}
bool_t xdr_READDIRPLUS3resfail(XDR* x, READDIRPLUS3resfail* p) {
  return xdr_post_op_attr(x, &p->dir_attributes);
}
bool_t xdr_READDIRPLUS3res(XDR* x, READDIRPLUS3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_READDIRPLUS3resok, &p->resfail,
                   xdr_READDIRPLUS3resfail);
}

bool_t xdr_FSSTAT3args(XDR* x, FSSTAT3args* p) { return xdr_nfs_fh3(x, &p->fsroot); }
// After the optional attributes come six 8-byte values and one 4-byte value, 52 bytes in all, so
// the arm is 56 or 140 bytes long.
bool_t xdr_FSSTAT3resok(XDR* x, FSSTAT3resok* p) {
  return xdr_post_op_attr(x, &p->obj_attributes) && xdr_size3(x, &p->tbytes) &&
         xdr_size3(x, &p->fbytes) && xdr_size3(x, &p->abytes) && xdr_size3(x, &p->tfiles) &&
         xdr_size3(x, &p->ffiles) && xdr_size3(x, &p->afiles) && xdr_uint32(x, &p->invarsec);
}
bool_t xdr_FSSTAT3resfail(XDR* x, FSSTAT3resfail* p) {
  return xdr_post_op_attr(x, &p->obj_attributes);
}
bool_t xdr_FSSTAT3res(XDR* x, FSSTAT3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_FSSTAT3resok, &p->resfail, xdr_FSSTAT3resfail);
}

bool_t xdr_FSINFO3args(XDR* x, FSINFO3args* p) { return xdr_nfs_fh3(x, &p->fsroot); }
// maxfilesize uses the 8-byte codec among 4-byte neighbours. Without attributes the arm is 4 + 28
// + 8 + 8 + 4 = 52 bytes long.
bool_t xdr_FSINFO3resok(XDR* x, FSINFO3resok* p) {
  return xdr_post_op_attr(x, &p->obj_attributes) && xdr_uint32(x, &p->rtmax) &&
         xdr_uint32(x, &p->rtpref) && xdr_uint32(x, &p->rtmult) && xdr_uint32(x, &p->wtmax) &&
         xdr_uint32(x, &p->wtpref) && xdr_uint32(x, &p->wtmult) && xdr_uint32(x, &p->dtpref) &&
         xdr_size3(x, &p->maxfilesize) && xdr_nfstime3(x, &p->time_delta) &&
         xdr_uint32(x, &p->properties);
}
bool_t xdr_FSINFO3resfail(XDR* x, FSINFO3resfail* p) {
  return xdr_post_op_attr(x, &p->obj_attributes);
}
bool_t xdr_FSINFO3res(XDR* x, FSINFO3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_FSINFO3resok, &p->resfail, xdr_FSINFO3resfail);
}

bool_t xdr_PATHCONF3args(XDR* x, PATHCONF3args* p) { return xdr_nfs_fh3(x, &p->object); }
bool_t xdr_PATHCONF3resok(XDR* x, PATHCONF3resok* p) {
  return xdr_post_op_attr(x, &p->obj_attributes) && xdr_uint32(x, &p->linkmax) &&
         xdr_uint32(x, &p->name_max) && xdr_bool(x, &p->no_trunc) &&
         xdr_bool(x, &p->chown_restricted) && xdr_bool(x, &p->case_insensitive) &&
         xdr_bool(x, &p->case_preserving);
}
bool_t xdr_PATHCONF3resfail(XDR* x, PATHCONF3resfail* p) {
  return xdr_post_op_attr(x, &p->obj_attributes);
}
bool_t xdr_PATHCONF3res(XDR* x, PATHCONF3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_PATHCONF3resok, &p->resfail,
                   xdr_PATHCONF3resfail);
}

bool_t xdr_COMMIT3args(XDR* x, COMMIT3args* p) {
  return xdr_nfs_fh3(x, &p->file) && xdr_offset3(x, &p->offset) && xdr_count3(x, &p->count);
}
// The verifier follows the attributes directly; no count or stability level is returned, unlike in
// the WRITE reply.
bool_t xdr_COMMIT3resok(XDR* x, COMMIT3resok* p) {
  return xdr_wcc_data(x, &p->file_wcc) && xdr_writeverf3(x, p->verf);
}
bool_t xdr_COMMIT3resfail(XDR* x, COMMIT3resfail* p) { return xdr_wcc_data(x, &p->file_wcc); }
bool_t xdr_COMMIT3res(XDR* x, COMMIT3res* p) {
  return XdrResult(x, &p->status, &p->resok, xdr_COMMIT3resok, &p->resfail, xdr_COMMIT3resfail);
}

}  // namespace qorv::fs
