/*
 * Drives one asynchronous exchange of NFS and MOUNT calls from a single thread and gathers every
 * mismatch as text. RunLibnfsCalls starts two connections, then polls both; the connect callbacks
 * queue the calls, and each reply callback goes through Answered before comparing the decoded
 * result with the shared constants. All callbacks reach the same Run through their private
 * pointer, and since they are called from the libnfs functions used here, it needs no lock. The
 * loop ends by the finished count, so a failed connection has to add the calls it will never send.
 */
#include "nfsd_xdr/libnfs_client.h"

// clang-format off
#include <nfsc/libnfs.h>
#include <nfsc/libnfs-raw.h>
#include <nfsc/libnfs-raw-mount.h>
#include <nfsc/libnfs-raw-nfs.h>
// clang-format on
#include <poll.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "nfsd_xdr/libnfs_exchange.h"

namespace qorv::fs::test {
namespace {

using namespace xchg;

// State of one exchange. It lives on the stack of RunLibnfsCalls and libnfs holds raw pointers to
// it, so it must outlive both contexts.
struct Run {
  int answered = 0;
  int finished = 0;  // answered or failed
  std::vector<std::string> problems;
  rpc_context* nfs = nullptr;
  rpc_context* mnt = nullptr;
  std::vector<char> writeData;  // libnfs may send it from this buffer after queueing

  // Records a mismatch and carries on, so one run can report several differences instead of
  // stopping at the first.
  void Expect(bool ok, const std::string& what) {
    if (!ok) problems.push_back(what);
  }
};

Run* RunOf(void* p) { return static_cast<Run*>(p); }

// The handle borrows the bytes instead of copying them. The arrays passed in are namespace
// constants, and the cast is only there because the libnfs field is a non-const pointer used for
// encoding.
nfs_fh3 Fh(const unsigned char (&bytes)[20]) {
  nfs_fh3 fh;
  fh.data.data_len = sizeof bytes;
  fh.data.data_val = const_cast<char*>(reinterpret_cast<const char*>(bytes));
  return fh;
}

// The length is compared first, so memcmp reads val only when it holds exactly 20 bytes.
bool SameFh(const char* val, u_int len, const unsigned char (&want)[20]) {
  return len == sizeof want && memcmp(val, want, len) == 0;
}

void CheckAttr(Run* run, const fattr3& a, const std::string& where) {
  run->Expect(a.type == kAttrType && a.mode == kAttrMode && a.nlink == kAttrNlink &&
                  a.uid == kAttrUid && a.gid == kAttrGid && a.size == kAttrSize &&
                  a.used == kAttrUsed && a.fsid == kAttrFsid && a.fileid == kAttrFileid &&
                  a.atime.seconds == kAttrTimes[0] && a.atime.nseconds == kAttrTimes[1] &&
                  a.mtime.seconds == kAttrTimes[2] && a.mtime.nseconds == kAttrTimes[3] &&
                  a.ctime.seconds == kAttrTimes[4] && a.ctime.nseconds == kAttrTimes[5],
              where + ": attributes differ");
}

// Common start of every callback: counts the call and says whether a reply was decoded.
bool Answered(void* priv, int status, void* data, const char* what) {
  Run* run = RunOf(priv);
  // Counted before the status is looked at: a failed call is finished too, and the loop in
  // RunLibnfsCalls would otherwise wait for it until the deadline.
  ++run->finished;
  if (status != RPC_STATUS_SUCCESS) {
    // For RPC_STATUS_ERROR libnfs passes an error string as data; for other failures data is not
    // text, so only the status number is reported.
    run->problems.push_back(std::string(what) + ": rpc status " + std::to_string(status) + " " +
                            (status == RPC_STATUS_ERROR && data ? static_cast<char*>(data) : ""));
    return false;
  }
  ++run->answered;
  return true;
}

void NfsNullCb(rpc_context*, int status, void* data, void* priv) {
  // A NULL reply has no body, so arriving with a good status is the whole check.
  Answered(priv, status, data, "NULL");
}

void GetattrCb(rpc_context*, int status, void* data, void* priv) {
  if (!Answered(priv, status, data, "GETATTR")) return;
  auto* res = static_cast<GETATTR3res*>(data);
  RunOf(priv)->Expect(res->status == NFS3_OK, "GETATTR: status");
  // The resok arm of the union holds attributes only when the status is NFS3_OK.
  if (res->status == NFS3_OK) {
    CheckAttr(RunOf(priv), res->GETATTR3res_u.resok.obj_attributes, "GETATTR");
  }
}

void SetattrCb(rpc_context*, int status, void* data, void* priv) {
  if (!Answered(priv, status, data, "SETATTR")) return;
  auto* res = static_cast<SETATTR3res*>(data);
  Run* run = RunOf(priv);
  run->Expect(res->status == NFS3_OK, "SETATTR: status");
  const wcc_data& w = res->SETATTR3res_u.resok.obj_wcc;
  // The expected reply omits the attributes before the change and carries those after it, so both
  // forms of an optional value are decoded in one answer.
  run->Expect(!w.before.attributes_follow && w.after.attributes_follow, "SETATTR: wcc arms");
  if (w.after.attributes_follow) CheckAttr(run, w.after.post_op_attr_u.attributes, "SETATTR");
}

void LookupCb(rpc_context*, int status, void* data, void* priv) {
  if (!Answered(priv, status, data, "LOOKUP")) return;
  auto* res = static_cast<LOOKUP3res*>(data);
  Run* run = RunOf(priv);
  run->Expect(res->status == NFS3_OK, "LOOKUP: status");
  const LOOKUP3resok& ok = res->LOOKUP3res_u.resok;
  run->Expect(SameFh(ok.object.data.data_val, ok.object.data.data_len, kChildFh),
              "LOOKUP: handle");
  // Present for the object and absent for the directory: a decoder that loses its place after
  // either form would misread the reply.
  run->Expect(ok.obj_attributes.attributes_follow && !ok.dir_attributes.attributes_follow,
              "LOOKUP: attribute arms");
  if (ok.obj_attributes.attributes_follow) {
    CheckAttr(run, ok.obj_attributes.post_op_attr_u.attributes, "LOOKUP");
  }
}

void WriteCb(rpc_context*, int status, void* data, void* priv) {
  if (!Answered(priv, status, data, "WRITE")) return;
  auto* res = static_cast<WRITE3res*>(data);
  Run* run = RunOf(priv);
  run->Expect(res->status == NFS3_OK, "WRITE: status");
  const WRITE3resok& ok = res->WRITE3res_u.resok;
  run->Expect(ok.count == kWriteLen && ok.committed == FILE_SYNC &&
                  memcmp(ok.verf, kWriteVerf, 8) == 0,
              "WRITE: count, stability or verifier");
}

void CreateCb(rpc_context*, int status, void* data, void* priv) {
  if (!Answered(priv, status, data, "CREATE")) return;
  auto* res = static_cast<CREATE3res*>(data);
  Run* run = RunOf(priv);
  run->Expect(res->status == NFS3_OK, "CREATE: status");
  const CREATE3resok& ok = res->CREATE3res_u.resok;
  // handle_follows is tested first, since the handle arm has meaning only when it is set.
  run->Expect(ok.obj.handle_follows &&
                  SameFh(ok.obj.post_op_fh3_u.handle.data.data_val,
                         ok.obj.post_op_fh3_u.handle.data.data_len, kChildFh),
              "CREATE: handle");
  run->Expect(!ok.obj_attributes.attributes_follow && !ok.dir_wcc.before.attributes_follow &&
                  !ok.dir_wcc.after.attributes_follow,
              "CREATE: attribute arms");
}

void ReaddirplusCb(rpc_context*, int status, void* data, void* priv) {
  if (!Answered(priv, status, data, "READDIRPLUS")) return;
  auto* res = static_cast<READDIRPLUS3res*>(data);
  Run* run = RunOf(priv);
  run->Expect(res->status == NFS3_OK, "READDIRPLUS: status");
  const READDIRPLUS3resok& ok = res->READDIRPLUS3res_u.resok;
  run->Expect(!ok.dir_attributes.attributes_follow, "READDIRPLUS: directory attributes");
  run->Expect(memcmp(ok.cookieverf, kCookieVerf, 8) == 0, "READDIRPLUS: verifier");
  run->Expect(ok.reply.eof != 0, "READDIRPLUS: eof");
  const entryplus3* next = ok.reply.entries;
  for (int i = 0; i < 2; ++i) {
    const std::string where = "READDIRPLUS entry " + std::to_string(i);
    // Stops here because the checks below would read through the null pointer.
    if (next == nullptr) {
      run->problems.push_back(where + ": missing");
      return;
    }
    // libnfs places list elements on 4-byte boundaries: read each through an aligned copy.
    entryplus3 copy;
    memcpy(&copy, next, sizeof copy);
    const entryplus3* e = &copy;
    // Taken from the aligned copy. Only the struct itself was copied; its name and handle pointers
    // still lead into memory owned by libnfs, which is valid during the callback.
    next = e->nextentry;
    // Cookies count from 1 while i counts from 0, so entry 0 (\"a\", file id 100) must have cookie
    // 1 and entry 1 (\"b\", 101) cookie 2.
    run->Expect(e->fileid == kEntryFileid[i] && e->cookie == static_cast<uint64_t>(i + 1) &&
                    strcmp(e->name, kEntryName[i]) == 0,
                where + ": id, cookie or name");
    const bool full = i == 0;  // the first entry carries attributes and a handle
    run->Expect(e->name_attributes.attributes_follow == (full ? 1u : 0u) &&
                    e->name_handle.handle_follows == (full ? 1u : 0u),
                where + ": arms");
    if (full && e->name_attributes.attributes_follow) {
      CheckAttr(run, e->name_attributes.post_op_attr_u.attributes, where);
    }
    if (full && e->name_handle.handle_follows) {
      const nfs_fh3& h = e->name_handle.post_op_fh3_u.handle;
      run->Expect(SameFh(h.data.data_val, h.data.data_len, kChildFh), where + ": handle");
    }
  }
  // After two steps next is the link of the second entry, which must be null to end the list.
  run->Expect(next == nullptr, "READDIRPLUS: more than two entries");
}

void FsinfoCb(rpc_context*, int status, void* data, void* priv) {
  if (!Answered(priv, status, data, "FSINFO")) return;
  auto* res = static_cast<FSINFO3res*>(data);
  Run* run = RunOf(priv);
  run->Expect(res->status == NFS3_OK, "FSINFO: status");
  const FSINFO3resok& ok = res->FSINFO3res_u.resok;
  run->Expect(ok.obj_attributes.attributes_follow, "FSINFO: attributes");
  if (ok.obj_attributes.attributes_follow) {
    CheckAttr(run, ok.obj_attributes.post_op_attr_u.attributes, "FSINFO");
  }
  run->Expect(ok.rtmax == kRtmax && ok.rtpref == kRtpref && ok.rtmult == kRtmult &&
                  ok.wtmax == kWtmax && ok.wtpref == kWtpref && ok.wtmult == kWtmult &&
                  ok.dtpref == kDtpref && ok.maxfilesize == kMaxFileSize &&
                  ok.time_delta.seconds == 0 && ok.time_delta.nseconds == 1 &&
                  ok.properties == kProperties,
              "FSINFO: values");
}

void PathconfCb(rpc_context*, int status, void* data, void* priv) {
  if (!Answered(priv, status, data, "PATHCONF")) return;
  auto* res = static_cast<PATHCONF3res*>(data);
  Run* run = RunOf(priv);
  run->Expect(res->status == NFS3_OK, "PATHCONF: status");
  const PATHCONF3resok& ok = res->PATHCONF3res_u.resok;
  run->Expect(!ok.obj_attributes.attributes_follow && ok.linkmax == kLinkMax &&
                  ok.name_max == kNameMax && ok.no_trunc && ok.chown_restricted &&
                  !ok.case_insensitive && ok.case_preserving,
              "PATHCONF: values");
}

void MountNullCb(rpc_context*, int status, void* data, void* priv) {
  Answered(priv, status, data, "MOUNT NULL");
}

void MntCb(rpc_context*, int status, void* data, void* priv) {
  if (!Answered(priv, status, data, "MNT")) return;
  auto* res = static_cast<mountres3*>(data);
  Run* run = RunOf(priv);
  run->Expect(res->fhs_status == MNT3_OK, "MNT: status");
  const mountres3_ok& ok = res->mountres3_u.mountinfo;
  run->Expect(SameFh(ok.fhandle.fhandle3_val, ok.fhandle.fhandle3_len, kRootFh), "MNT: handle");
  // The length test guards the element access: with an empty list auth_flavors_val[0] is not read.
  run->Expect(ok.auth_flavors.auth_flavors_len == 1 && ok.auth_flavors.auth_flavors_val[0] == 1,
              "MNT: flavours");
}

// Issued once the NFS connection is up. Argument structures only need to live until the call
// is queued: libnfs encodes them at once (the WRITE data stays in the Run).
void SendNfsCalls(Run* run) {
  rpc_context* c = run->nfs;
  // The return codes are OR-ed together, so a failure of any one call keeps rc nonzero until the
  // single check at the end.
  int rc = rpc_nfs3_null_async(c, NfsNullCb, run);

  GETATTR3args ga{};
  ga.object = Fh(kRootFh);
  rc |= rpc_nfs3_getattr_async(c, GetattrCb, &ga, run);

  // Zero-filling leaves the uid, size and guard switches off, so the server should see only mode,
  // gid and mtime being set.
  SETATTR3args sa{};
  sa.object = Fh(kRootFh);
  sa.new_attributes.mode.set_it = 1;
  sa.new_attributes.mode.set_mode3_u.mode = kSetattrMode;
  sa.new_attributes.gid.set_it = 1;
  sa.new_attributes.gid.set_gid3_u.gid = kSetattrGid;
  sa.new_attributes.atime.set_it = DONT_CHANGE;
  sa.new_attributes.mtime.set_it = SET_TO_CLIENT_TIME;
  sa.new_attributes.mtime.set_mtime_u.mtime.seconds = kSetattrMtimeSec;
  sa.new_attributes.mtime.set_mtime_u.mtime.nseconds = kSetattrMtimeNsec;
  rc |= rpc_nfs3_setattr_async(c, SetattrCb, &sa, run);

  LOOKUP3args lk{};
  lk.what.dir = Fh(kRootFh);
  lk.what.name = const_cast<char*>(kLookupName);
  rc |= rpc_nfs3_lookup_async(c, LookupCb, &lk, run);

  // The buffer gets its final size before data() is taken and must not be resized afterwards, or
  // the pointer handed to libnfs could dangle.
  run->writeData.resize(kWriteLen);
  // WriteByte keeps the low 8 bits of i * 7 + 3: index 0 gives 3, 36 gives 255, and 37 gives 262 -
  // 256 = 6.
  for (uint32_t i = 0; i < kWriteLen; ++i) run->writeData[i] = static_cast<char>(WriteByte(i));
  WRITE3args wr{};
  wr.file = Fh(kChildFh);
  wr.offset = kWriteOffset;
  wr.count = kWriteLen;
  wr.stable = FILE_SYNC;
  wr.data.data_len = kWriteLen;
  wr.data.data_val = run->writeData.data();
  rc |= rpc_nfs3_write_async(c, WriteCb, &wr, run);

  CREATE3args cr{};
  cr.where.dir = Fh(kRootFh);
  cr.where.name = const_cast<char*>(kCreateName);
  // EXCLUSIVE selects the verifier arm of the union, so 8 raw bytes are sent in place of initial
  // attributes.
  cr.how.mode = EXCLUSIVE;
  memcpy(cr.how.createhow3_u.verf, kCreateVerf, 8);
  rc |= rpc_nfs3_create_async(c, CreateCb, &cr, run);

  READDIRPLUS3args rdp{};
  rdp.dir = Fh(kRootFh);
  rdp.dircount = kReaddirDircount;
  rdp.maxcount = kReaddirMaxcount;
  rc |= rpc_nfs3_readdirplus_async(c, ReaddirplusCb, &rdp, run);

  FSINFO3args fi{};
  fi.fsroot = Fh(kRootFh);
  rc |= rpc_nfs3_fsinfo_async(c, FsinfoCb, &fi, run);

  PATHCONF3args pc{};
  pc.object = Fh(kRootFh);
  rc |= rpc_nfs3_pathconf_async(c, PathconfCb, &pc, run);
  run->Expect(rc == 0, "queueing an NFS call failed");
}

void SendMountCalls(Run* run) {
  int rc = rpc_mount3_null_async(run->mnt, MountNullCb, run);
  rc |= rpc_mount3_mnt_async(run->mnt, MntCb, const_cast<char*>(kMountPath), run);
  run->Expect(rc == 0, "queueing a MOUNT call failed");
}

// These must equal the number of calls queued by SendNfsCalls and SendMountCalls, because they
// stand in for those calls when a connection fails.
constexpr int kNfsCalls = 9;
constexpr int kMountCalls = 2;
// The loop waits for kLibnfsCalls, 9 + 2 = 11, so adding a call to one side without the other
// stops the build.
static_assert(kNfsCalls + kMountCalls == kLibnfsCalls);

void NfsConnected(rpc_context*, int status, void* data, void* priv) {
  Run* run = RunOf(priv);
  if (status != RPC_STATUS_SUCCESS) {
    run->problems.push_back("NFS connect failed");
    // None of the nine calls will be sent, so they are counted as finished and the loop waits only
    // for the MOUNT side.
    run->finished += kNfsCalls;
    return;
  }
  SendNfsCalls(run);
}

void MountConnected(rpc_context*, int status, void* data, void* priv) {
  Run* run = RunOf(priv);
  if (status != RPC_STATUS_SUCCESS) {
    run->problems.push_back("MOUNT connect failed");
    run->finished += kMountCalls;
    return;
  }
  SendMountCalls(run);
}

}  // namespace

// Both contexts are serviced in one loop, so the two connections progress side by side and their
// replies may interleave.
LibnfsOutcome RunLibnfsCalls(int port) {
  Run run;
  run.nfs = rpc_init_context();
  run.mnt = rpc_init_context();
  if (rpc_connect_port_async(run.nfs, "127.0.0.1", port, kNfsProgram, 3, NfsConnected, &run) !=
      0) {
    // A connect that cannot even start is credited here in the same way as one that fails later in
    // NfsConnected.
    run.problems.push_back("NFS connect could not start");
    run.finished += kNfsCalls;
  }
  if (rpc_connect_port_async(run.mnt, "127.0.0.1", port, kMountProgram, 3, MountConnected,
                             &run) != 0) {
    run.problems.push_back("MOUNT connect could not start");
    run.finished += kMountCalls;
  }
  // The steady clock keeps the limit at 20 seconds even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  rpc_context* ctx[2] = {run.nfs, run.mnt};
  while (run.finished < kLibnfsCalls && std::chrono::steady_clock::now() < deadline) {
    pollfd fds[2];
    for (int i = 0; i < 2; ++i) {
      // Descriptor and events are asked for again on every pass, since libnfs wants to write only
      // while it is connecting or has queued output.
      fds[i].fd = rpc_get_fd(ctx[i]);
      fds[i].events = static_cast<short>(rpc_which_events(ctx[i]));
      fds[i].revents = 0;
    }
    // The 100 ms timeout lets the loop look at the deadline when nothing arrives. An interrupted
    // poll is not an error: revents are still 0 and the pass continues.
    if (poll(fds, 2, 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // This call runs the callbacks, and through them finished rises and new calls are queued.
      if (rpc_service(ctx[i], fds[i].revents) < 0) {
        run.problems.push_back(std::string("rpc_service: ") + rpc_get_error(ctx[i]));
        // Ends the loop at its next test and suppresses the timeout message below. The other
        // context may still add to finished in this pass, which is why the loop compares with
        // less-than.
        run.finished = kLibnfsCalls;
      }
    }
  }
  if (run.finished < kLibnfsCalls) {
    // With 8 calls finished, for example, this reports 11 - 8 = 3 unanswered.
    run.problems.push_back("timed out with " + std::to_string(kLibnfsCalls - run.finished) +
                           " calls unanswered");
  }
  // Destroying a context cancels its pending calls, which may run their callbacks once more, so
  // this comes before the results are taken out of run.
  rpc_destroy_context(run.nfs);
  rpc_destroy_context(run.mnt);
  LibnfsOutcome out;
  out.answered = run.answered;
  out.problems = std::move(run.problems);
  return out;
}

}  // namespace qorv::fs::test
