// Trace entries of the NFS code (module NFSD) from the file they are written in, e.g.
//   NFSD_TRACE(Warn, c->peer_, "NFS: unsupported NFS version:%lu", vers);
// Nothing is recorded before the log is set up.
#pragma once

#include "fs/common/trace/FileId.h"
#include "fs/common/trace/GTrace.h"
#include "fs/nfsd/log/Log.h"

#define NFSD_TRACE(level, uid, fmt, ...)                                                      \
  do {                                                                                        \
    if (::qorv::fs::GT != nullptr)                                                            \
      ::qorv::fs::GT->Gtrace(QORV_FILE_ID, __LINE__, ::qorv::fs::Module::NFSD,                \
                             ::qorv::fs::TraceLevel::level, (uid), fmt __VA_OPT__(, ) __VA_ARGS__); \
  } while (0)

// A plain log line, written at once (start-up, pool sizing, stop), e.g.
//   NFSD_LOG(Info, "NFS server starting with %d RpcThreads", n);
#define NFSD_LOG(level, fmt, ...)                                                             \
  ::qorv::fs::Log::LogMsg(::qorv::fs::FileIdPath(static_cast<uint16_t>(QORV_FILE_ID)),        \
                          __LINE__, ::qorv::fs::TraceLevel::level, fmt __VA_OPT__(, ) __VA_ARGS__)
