/*
 * Hands out one lazily built Security object per dispatch instance and puts the locking around its
 * members. The key calls take security_mtx here, because the key store does no locking itself,
 * while the cluster option calls go straight through, since the options object was given the same
 * mutex to lock.
 */
#include "fs/common/security/security.h"

#include <unistd.h>

#include <cstdio>

#include "fs/common/util/qorv_assert.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"

namespace qorv::fs {

std::mutex security_mtx;

std::atomic<Security*> Security::globSecurity_[kMaxInstances];

Security* Security::GetSecurityInstance() {
  const int iid = GlobalDispatch::GetMyInstanceId();
  QORV_ASSERT(iid >= 0 && iid < kMaxInstances);
  Security* s = globSecurity_[iid].load(std::memory_order_acquire);
  if (s != nullptr) return s;
  std::lock_guard<std::mutex> lock(security_mtx);
  // Checked again under the lock, since another thread may have built the object after the first
  // load.
  s = globSecurity_[iid].load(std::memory_order_relaxed);
  if (s == nullptr) {
    s = new Security();
    globSecurity_[iid].store(s, std::memory_order_release);
  }
  return s;
}

// GetSecurityInstance runs this with security_mtx held, and the mutex is not recursive, so nothing
// in here may lock it.
Security::Security()
    : euid_(static_cast<uint32_t>(geteuid())),
      qorvDefaultKeyFileLocation_("/tmp"),
      adminGid_(0),
      qorvClusterOptions_(security_mtx) {
  EnsureThreadSpecificKey();
  snprintf(qorvFileNameSuffix_, sizeof(qorvFileNameSuffix_), "%u", euid_);
}

int Security::SetKey(ServerKeyType type, const Key& key) {
  std::lock_guard<std::mutex> lock(security_mtx);
  return keyStore_.SetKey(type, key);
}

int Security::GetKey(ServerKeyType type, Key* out) {
  std::lock_guard<std::mutex> lock(security_mtx);
  return keyStore_.GetKey(type, out);
}

void Security::AddRootCredentials(CredentialsMsg* creds) const {
  creds->set_uid(0);
  creds->add_gids(static_cast<uint32_t>(adminGid_));
}

bool Security::IsSecurityEnabled(const char* clusterName) {
  return qorvClusterOptions_.IsSecurityEnabled(clusterName);
}

bool Security::DataSecurityOn(const char* clusterName) { return IsSecurityEnabled(clusterName); }

void Security::SetParsingDone() { qorvClusterOptions_.SetParsingDone(); }

}  // namespace qorv::fs
