/*
 * Builds paths under the install directory, reading QORV_HOME anew on each call.
 */
#include "baseutils/src/cc/install_dir.h"

#include <cstdio>
#include <cstdlib>

namespace qorv::fs {

const char* InstallDir() {
  const char* home = getenv("QORV_HOME");
  return home != nullptr ? home : "/opt/qorv";
}

int InstallPath(const char* relative, char* buffer, int length) {
  if (length <= 0) return 28;
  const int n = snprintf(buffer, static_cast<size_t>(length), "%s/%s", InstallDir(), relative);
  // n leaves out the terminator, so n == length already means a cut path.
  return (n < 0 || n >= length) ? 28 : 0;
}

}  // namespace qorv::fs
