/*
 * Codes the MOUNT version 3 messages: handles, paths, names, and linked lists of mounts, groups
 * and exports. Each list node has a body function that leaves its link out, so XdrChain can follow
 * the chain through a member pointer, while a single-node codec runs the body and then the rest of
 * the chain. An export's body also codes that export's own chain of groups.
 */
#include "fs/nfsd/xdr/mount3_prot.h"

#include "fs/nfsd/xdr/xdr_helpers.h"

namespace qorv::fs {
namespace {

bool_t MountBody(XDR* x, mountbody* p) {
  return xdr_name(x, &p->ml_hostname) && xdr_dirpath(x, &p->ml_directory);
}

bool_t GroupBody(XDR* x, groupnode* p) { return xdr_name(x, &p->gr_name); }

bool_t ExportBody(XDR* x, exportnode* p) {
  return xdr_dirpath(x, &p->ex_dir) && xdr_groups(x, &p->ex_groups);
}

}  // namespace

bool_t xdr_fhandle3(XDR* x, fhandle3* p) {
  return XdrVarOpaque(x, &p->fhandle3_val, &p->fhandle3_len, FHSIZE3);
}
bool_t xdr_dirpath(XDR* x, dirpath* p) { return XdrBoundedString(x, p, MNTPATHLEN); }
bool_t xdr_name(XDR* x, name* p) { return XdrBoundedString(x, p, MNTNAMLEN); }
bool_t xdr_mountstat3(XDR* x, mountstat3* p) { return XdrEnum(x, p); }

bool_t xdr_mountres3_ok(XDR* x, mountres3_ok* p) {
  return xdr_fhandle3(x, &p->fhandle) &&
         XdrIntArray(x, &p->auth_flavors.auth_flavors_val, &p->auth_flavors.auth_flavors_len,
                     ~0u);
}

bool_t xdr_mountres3(XDR* x, mountres3* p) {
  // The status goes first because it decides what follows: MNT3_OK brings the handle and the
  // flavors, another status ends the message.
  if (!xdr_mountstat3(x, &p->fhs_status)) return FALSE;
  return p->fhs_status != MNT3_OK || xdr_mountres3_ok(x, &p->mountinfo);
}

bool_t xdr_mountlist(XDR* x, mountlist* p) {
  return XdrChain(x, p, MountBody, &mountbody::ml_next);
}
bool_t xdr_mountbody(XDR* x, mountbody* p) {
  return MountBody(x, p) && xdr_mountlist(x, &p->ml_next);
}

bool_t xdr_groups(XDR* x, groups* p) { return XdrChain(x, p, GroupBody, &groupnode::gr_next); }
bool_t xdr_groupnode(XDR* x, groupnode* p) {
  return GroupBody(x, p) && xdr_groups(x, &p->gr_next);
}

bool_t xdr_exports(XDR* x, exports* p) {
  return XdrChain(x, p, ExportBody, &exportnode::ex_next);
}
bool_t xdr_exportnode(XDR* x, exportnode* p) {
  return ExportBody(x, p) && xdr_exports(x, &p->ex_next);
}

}  // namespace qorv::fs
