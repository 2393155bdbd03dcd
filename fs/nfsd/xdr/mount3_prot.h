// MOUNT version 3 (program 100005) protocol types and their XDR codecs, after RFC 1813's
// appendix; version 1 of the program is served with the same encodings.
//
// Lists (mountlist, groups, exports) are linked chains coded in the optional-data form. See
// xdr_helpers.h for the memory rules of decoding and for XdrRelease.
#pragma once

#include <rpc/types.h>
#include <rpc/xdr.h>

#include <cstdint>

namespace qorv::fs {

constexpr uint32_t MOUNT_PROGRAM = 100005;
constexpr uint32_t MOUNT_V1 = 1;
constexpr uint32_t MOUNT_V3 = 3;

constexpr u_int MNTPATHLEN = 1024;
constexpr u_int MNTNAMLEN = 255;
constexpr u_int FHSIZE3 = 64;

enum Mount3Proc : uint32_t {
  MOUNTPROC3_NULL = 0,
  MOUNTPROC3_MNT = 1,
  MOUNTPROC3_DUMP = 2,
  MOUNTPROC3_UMNT = 3,
  MOUNTPROC3_UMNTALL = 4,
  MOUNTPROC3_EXPORT = 5,
};

enum mountstat3 : int32_t {
  MNT3_OK = 0,
  MNT3ERR_PERM = 1,
  MNT3ERR_NOENT = 2,
  MNT3ERR_IO = 5,
  MNT3ERR_ACCES = 13,
  MNT3ERR_NOTDIR = 20,
  MNT3ERR_INVAL = 22,
  MNT3ERR_NAMETOOLONG = 63,
  MNT3ERR_NOTSUPP = 10004,
  MNT3ERR_SERVERFAULT = 10006,
};

struct fhandle3 {
  u_int fhandle3_len;
  char* fhandle3_val;
};
typedef char* dirpath;
typedef char* name;

struct mountres3_ok {
  fhandle3 fhandle;
  struct {
    u_int auth_flavors_len;
    int* auth_flavors_val;
  } auth_flavors;
};

struct mountres3 {
  mountstat3 fhs_status;
  mountres3_ok mountinfo;  // when MNT3_OK
};

struct mountbody {
  name ml_hostname;
  dirpath ml_directory;
  mountbody* ml_next;
};
typedef mountbody* mountlist;

struct groupnode {
  name gr_name;
  groupnode* gr_next;
};
typedef groupnode* groups;

struct exportnode {
  dirpath ex_dir;
  groups ex_groups;
  exportnode* ex_next;
};
typedef exportnode* exports;

bool_t xdr_fhandle3(XDR*, fhandle3*);
bool_t xdr_dirpath(XDR*, dirpath*);
bool_t xdr_name(XDR*, name*);
bool_t xdr_mountstat3(XDR*, mountstat3*);
bool_t xdr_mountres3_ok(XDR*, mountres3_ok*);
bool_t xdr_mountres3(XDR*, mountres3*);
// A list (possibly empty), and an element followed by the rest of its list.
bool_t xdr_mountlist(XDR*, mountlist*);
bool_t xdr_mountbody(XDR*, mountbody*);
bool_t xdr_groups(XDR*, groups*);
bool_t xdr_groupnode(XDR*, groupnode*);
bool_t xdr_exports(XDR*, exports*);
bool_t xdr_exportnode(XDR*, exportnode*);

}  // namespace qorv::fs
