// Program numbers, the program_proc encoding of the cluster RPC header, and
// the table of cluster procedures with their request and reply messages.
//
// Procedure numbers are the generated enumerations of the schemas (FSProg,
// vesk::VESKProg, kelvgateway::KELVGatewayProg, SecurityProg, RpcAdminProg,
// NFSMgmtProg, GTraceProg); this header adds what no schema names.
#pragma once

#include <cstdint>
#include <span>

namespace google::protobuf {
class MessageLite;
}

namespace qorv::fs {

// Cluster-frame programs. A reject reply names program 1 whatever program
// the rejected call named.
inline constexpr uint32_t kRejectProgram = 1;
inline constexpr uint32_t kFileServerProgram = 28;
inline constexpr uint32_t kMgmtProgram = 31;      // served on the management port
inline constexpr uint32_t kMonitorProgram = 32;   // served by the monitor process
inline constexpr uint32_t kTierGatewayProgram = 38;
inline constexpr uint32_t kGTraceProgram = 777;
inline constexpr uint32_t kVeskProgram = 2345;    // location database
inline constexpr uint32_t kRpcAdminProgram = 3001;
inline constexpr uint32_t kSecurityProgram = 4001;

// The procedure of a reject reply is the reason.
inline constexpr uint32_t kRejectNotServed = 2;   // program or procedure not served
inline constexpr uint32_t kRejectAuthFailed = 3;  // authentication failed

// ONC RPC programs; above 65535, so they never travel in a cluster frame.
inline constexpr uint32_t kNfsProgram = 100003;
inline constexpr uint32_t kNfsVersion = 3;
inline constexpr uint32_t kNfsAclProgram = 100227;  // registered, answered PROG_UNAVAIL
inline constexpr uint32_t kMountProgram = 100005;
inline constexpr uint32_t kMountVersion1 = 1;
inline constexpr uint32_t kMountVersion3 = 3;

// The header's program_proc: program in the upper 16 bits, procedure in the
// lower 16. REQUIRES: program and procedure below 65536.
constexpr uint32_t MakeProgramProc(uint32_t program, uint32_t procedure) {
  return (program << 16) | (procedure & 0xFFFFu);
}
constexpr uint32_t ProgramOf(uint32_t program_proc) { return program_proc >> 16; }
constexpr uint32_t ProcedureOf(uint32_t program_proc) { return program_proc & 0xFFFFu; }

// One cluster procedure and the messages it carries. request and reply
// return the default instance of the message class; New() on it makes a
// fresh message of that type.
struct ProcedureInfo {
  uint32_t program;
  uint32_t procedure;
  const char* name;
  const google::protobuf::MessageLite& (*request)();
  const google::protobuf::MessageLite& (*reply)();
};

// Every cluster procedure that the system serves or calls. Older twins of a
// procedure (SetattrProc beside SetattrSUProc, ...) have rows of their own.
std::span<const ProcedureInfo> AllProcedures();

// The row for (program, procedure), or nullptr if the system has none.
const ProcedureInfo* FindProcedure(uint32_t program, uint32_t procedure);

}  // namespace qorv::fs
