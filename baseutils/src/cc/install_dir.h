#pragma once
// Files under the install directory: QORV_HOME, else "/opt/qorv".

namespace qorv::fs {

const char* InstallDir();

// Writes "<install dir>/<relative>" into buffer: 0, or 28 when it does not fit (a cut path
// would name another file).
int InstallPath(const char* relative, char* buffer, int length);

}  // namespace qorv::fs
