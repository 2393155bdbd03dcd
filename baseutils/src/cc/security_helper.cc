/*
 * Ties the ticket file's fixed place under the install directory to the Security instance. Both
 * loaders build the path first and return its error before they touch the instance; one makes the
 * file current, the other only adds entries.
 */
#include "baseutils/src/cc/security_helper.h"

#include <cstdio>

#include "baseutils/src/cc/install_dir.h"
#include "fs/common/security/security.h"

namespace qorv::fs {

namespace {

int ServerTicketPath(char* path, int length) {
  const int err = SecurityHelper::GetServerTicketFileLocation(path, length);
  if (err != 0) fprintf(stderr, "Server ticket file path under %s is too long\n", InstallDir());
  return err;
}

}  // namespace

int SecurityHelper::GetServerTicketFileLocation(char* buffer, int length) {
  return InstallPath("conf/qorvserverticket", buffer, length);
}

int SecurityHelper::LoadQorvServerTicketEntries() {
  char path[kPathMax];
  if (int err = ServerTicketPath(path, sizeof(path)); err != 0) return err;
  Security* security = Security::GetSecurityInstance();
  // The load below expects security_mtx to be held; Security::AddNewQorvServerTicketEntries takes
  // it itself, so its caller must not.
  std::lock_guard<std::mutex> lock(security_mtx);
  return security->LoadTicketFileAsCurrentLockTaken(path);
}

int SecurityHelper::AddNewQorvServerTicketEntries() {
  char path[kPathMax];
  if (int err = ServerTicketPath(path, sizeof(path)); err != 0) return err;
  return Security::GetSecurityInstance()->AddNewQorvServerTicketEntries(path);
}

}  // namespace qorv::fs
