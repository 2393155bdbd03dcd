/*
 * Sets up the ticket and key with which the gateway authenticates to its default cluster.
 * InitNfsSecurity settles clusterName first, because the security check and the ticket lookup both
 * use it; on a secure cluster it then loads the user's ticket and installs its key as the server
 * key. The first of these steps that fails ends the set-up with -1.
 */
#include "fs/nfsd/NfsSecurity.h"

#include <cstdio>
#include <mutex>

#include "baseutils/src/cc/security_helper.h"
#include "fs/common/clusterconf/cluster_conf_parser.h"
#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"

namespace qorv::fs {

std::string clusterName;

namespace {
constexpr int kTicketPathMax = 1024;
}  // namespace

int InitNfsSecurity() {
  {
    // The name is copied into clusterName while the parser that supplied it still exists; both end
    // with this block.
    ClusterConfParser parser(nullptr);
    const char* name = parser.GetDefaultClusterName();
    if (name == nullptr) {
      fprintf(stderr, "Could not get the clustername\n");
      return -1;
    }
    clusterName = name;
  }
  Security* security = Security::GetSecurityInstance();
  if (!security->IsSecurityEnabled(clusterName.c_str())) {
    printf("Security is not enabled for cluster %s\n", clusterName.c_str());
    fflush(stdout);
    SecurityHelper::LoadQorvServerTicketEntries();
    return 0;
  }
  // Must come before NfsLoadServerTicket, which reads its ticket from the security layer that this
  // step fills.
  if (RefreshUserTickets() != 0) {
    fprintf(stderr,
            "Unable to initialize nfs client security as refresh of user tickets failed\n");
    fprintf(stderr, "Unable to initialize security for nfs in user mode\n");
    return -1;
  }
  if (NfsLoadServerTicket() != 0) {
    fprintf(stderr, "Unable to initialize security for nfs in user mode\n");
    return -1;
  }
  printf("Security initialized for client mode\n");
  fflush(stdout);
  return 0;
}

int RefreshUserTickets() {
  Security* security = Security::GetSecurityInstance();
  char path[kTicketPathMax];
  if (security->GetUserTicketAndKeyFileLocation(path, sizeof path) != 0) {
    fprintf(stderr, "Refresh User tickets failed as user ticket location is not retrieved");
    return 28;
  }
  // Held for the load only; the path above is found without it.
  std::lock_guard<std::mutex> lock(security_mtx);
  const int err = security->LoadTicketFileAsCurrentLockTaken(path);
  if (err != 0) {
    fprintf(stderr,
            "Refresh User tickets failed as security layer could not be initialized with user "
            "ticket %s, with err %d\n",
            path, err);
  }
  return err;
}

int NfsLoadServerTicket() {
  Security* security = Security::GetSecurityInstance();
  TicketAndKey tk;
  int err = security->GetTicketAndKeyForCluster(ServerKey, clusterName.c_str(), &tk);
  if (err != 0) {
    fprintf(stderr,
            "Unable to initialize nfs client security as server ticket in security layer is not "
            "set, err %d\n",
            err);
    WipeKey(tk.mutable_userkey());
    return err;
  }
  err = security->SetKey(ServerKey, tk.userkey());
  // Wiped before err is looked at, so the copy of the key in tk is cleared whether or not SetKey
  // succeeded.
  WipeKey(tk.mutable_userkey());
  if (err != 0) {
    fprintf(stderr,
            "Unable to initialize nfs client security as user key could not be set as server "
            "key, err %d",
            22);
    return 22;
  }
  return 0;
}

}  // namespace qorv::fs
