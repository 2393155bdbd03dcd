#pragma once
// The RPC trace: every message of the runtime is one line on the trace stream of RPC server 0
// of the writing thread's instance (standard error when there is none), led by the local time
// "yyyy-mm-dd hh:mm:ss,ffff ". Callers check the level of the server a message is about
// before they write (RpcServer::TraceAbove).
#include <cstdio>

namespace qorv::fs {

class RpcServer;

// One line with the time prefix. fmt carries its own line end, as the runtime's messages do.
void RpcTrace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The same for an explicit instance.
void RpcTraceInstance(int iid, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Text without the time prefix: continuations of a line and the few messages that have none.
void RpcTraceRaw(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// A line (with or without the time prefix) on the trace stream of one RPC server itself.
void RpcTraceServer(const RpcServer* rs, bool prefix, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
// A failed system call during set-up or socket registration: "op: error text\n", or
// "op: Unknown error N\n" when the error has no text; no time prefix.
void RpcTraceSysError(const char* op, int err);
// The stream of the calling thread's instance; flushes it.
FILE* RpcTraceStream();
void RpcTraceFlush();

// Dispatcher hook: one line (already ending in '\n') for the instance's trace stream.
void RpcTraceHook(int instance, const char* line);

// IPv4 address (host order) as four numbers for "%d.%d.%d.%d".
#define QORV_IP4(ip) \
  static_cast<int>(((ip) >> 24) & 0xff), static_cast<int>(((ip) >> 16) & 0xff), \
      static_cast<int>(((ip) >> 8) & 0xff), static_cast<int>((ip) & 0xff)

}  // namespace qorv::fs
