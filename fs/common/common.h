// Short names of the cluster programs, for code that speaks of a program by its role.
#pragma once

#include <cstdint>

#include "fs/proto/programs.h"

namespace qorv::fs::ProgramId {

enum : uint32_t {
  FileServer = kFileServerProgram,
  SharewayMgmt = kMgmtProgram,
  SharewayMonitor = kMonitorProgram,
  KELVGatewayServer = kTierGatewayProgram,
  VESKServer = kVeskProgram,
  RpcAdminServer = kRpcAdminProgram,
  SecureServer = kSecurityProgram,
};

}  // namespace qorv::fs::ProgramId
