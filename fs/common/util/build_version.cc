#include "fs/common/util/build_version.h"

#include "fs/common/util/build_version_gen.h"

namespace {
// Kept in the binary for version tools that search it for "$Id: qorv-version: ".
[[gnu::used]] const char kVersionId[] = QORV_VERSION_ID;
}  // namespace

const char* getQorvBuildVersion() { return QORV_BUILD_VERSION; }
