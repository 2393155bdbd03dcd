// The identity a cluster request carries: the caller's AUTH_UNIX uid and groups (a credential
// holds at most 16 groups; a caller that sends 16 may have more, so the system's full list is
// used), or the anonymous ids of a squashing export.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <vector>

#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/OncRpc.h"
#include "fs/nfsd/Shareway.h"

namespace qorv::fs {

namespace {

// AUTH_UNIX carries at most this many groups; a caller at the limit may belong to more.
constexpr u_int kFullGroupList = 16;

}  // namespace

void Shareway::PopulateCredentials(CredentialsMsg* cMsg, int uid, int gid, unsigned int clientIp) {
  cMsg->Clear();
  cMsg->set_uid(static_cast<uint32_t>(uid));
  cMsg->add_gids(static_cast<uint32_t>(gid));
  cMsg->set_clientip(clientIp);
}

void Shareway::PopulateCredentials(CredentialsMsg* cMsg, OncRpcContext* c) {
  const authunix_parms* a = c->aup;
  if (a == nullptr) {
    PopulateCredentials(cMsg, static_cast<int>(kAnonymousId), static_cast<int>(kAnonymousId),
                        c->ClientIp());
    return;
  }
  cMsg->Clear();
  const uint32_t uid = a->aup_uid;
  cMsg->set_uid(uid);
  cMsg->set_clientip(c->ClientIp());
  const u_int n = a->aup_len;
  if (n < kFullGroupList) {
    for (u_int i = 0; i < n; ++i) cMsg->add_gids(a->aup_gids[i]);
    cMsg->add_gids(a->aup_gid);
    return;
  }
  GidsListType* list = uidGidCache_->Get(&uid);
  if (list == nullptr) {
    list = GetGroups(uid);
    if (list != nullptr) {
      list->uid = uid;
      delete uidGidCache_->Put(&list->uid, list);
    }
  }
  if (list != nullptr) {
    for (uint32_t i = 0; i < list->gidCount; ++i) cMsg->add_gids(list->gids[i]);
  } else {
    for (u_int i = 0; i < n; ++i) cMsg->add_gids(a->aup_gids[i]);
  }
}

GidsListType* Shareway::GetGroups(unsigned int uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    NFSD_TRACE(Err, 0, "Failed to get username information for uid: %d", static_cast<int>(uid));
    return nullptr;
  }
  int n = 0;
  if (getgrouplist(pw.pw_name, pw.pw_gid, nullptr, &n) != -1 || n <= 0) {
    NFSD_TRACE(Err, 0, "Failed to get groups count for uid: %d", static_cast<int>(uid));
    return nullptr;
  }
  auto* gids = new gid_t[static_cast<size_t>(n)];
  if (getgrouplist(pw.pw_name, pw.pw_gid, gids, &n) <= 0) {
    NFSD_TRACE(Err, 0, "Failed to get groups count for uid: %d", static_cast<int>(uid));
    delete[] gids;
    return nullptr;
  }
  NFSD_TRACE(Debug, 0, "Got gids successfully for uid: %d", static_cast<int>(uid));
  auto* list = new GidsListType();
  list->uid = uid;
  list->gidCount = static_cast<uint32_t>(n);
  list->gids = new uint32_t[static_cast<size_t>(n)];
  for (int i = 0; i < n; ++i) list->gids[i] = gids[i];
  delete[] gids;
  return list;
}

}  // namespace qorv::fs
