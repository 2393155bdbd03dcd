/*
 * Builds a compile-time table that ties a program and procedure number to a printable name and to
 * the request and reply message types, and answers lookups against it. The rows hold functions
 * that return default message instances, so a caller can pick a row by number and then make
 * messages without naming their classes. AllProcedures exposes the whole table, while
 * FindProcedure scans it for one pair. The table is constant and has static storage, so both can
 * be called from several threads without locking, and what they return stays valid for the life of
 * the program.
 */
#include "fs/proto/programs.h"

#include "fs/proto/common.pb.h"
#include "fs/proto/fileserver.pb.h"
#include "fs/proto/gtrace.pb.h"
#include "fs/proto/kelvgateway.pb.h"
#include "fs/proto/nfsmon.pb.h"
#include "fs/proto/security.pb.h"
#include "fs/proto/vesk.pb.h"
#include "fs/rpc/rpcadminserver.pb.h"

namespace qorv::fs {
namespace {

// The header keeps plain constants so that it needs no generated header;
// they must agree with the schema's program enumeration.
static_assert(kFileServerProgram == FileServerProgramId);
// A mismatch stops the build: if the schema moved this program from 31 to another number, the
// header's constant would have to follow before the table could compile.
static_assert(kMgmtProgram == SharewayMgmtProgramId);
static_assert(kMonitorProgram == SharewayMonitorProgramId);
static_assert(kGTraceProgram == GTraceProgramId);
static_assert(kVeskProgram == VeskProgramId);
static_assert(kRpcAdminProgram == RpcAdminServerProgramId);
static_assert(kSecurityProgram == SecureServerProgramId);

// Gives the accessors of unrelated message classes one common signature, so that they fit the same
// field of ProcedureInfo. The conversion to MessageLite needs the complete class, which is why the
// generated headers are included here while programs.h only forward-declares the base.
template <class T>
const google::protobuf::MessageLite& DefaultOf() {
  // Runs when a row's accessor is called, not when the table is built; the table holds only
  // function addresses, which are constant expressions.
  return T::default_instance();
}

// ns names the schema package of the procedure and of both messages.
#define QORV_PROC(prog, ns, proc, Req, Rep)                                  \
  ProcedureInfo {                                                            \
    prog, static_cast<uint32_t>(ns::proc), #proc, &DefaultOf<ns::Req>, &DefaultOf<ns::Rep> \
  }

namespace fs = ::qorv::fs;
namespace kg = ::qorv::fs::kelvgateway;
namespace vk = ::qorv::fs::vesk;

// The name of a row is the enumerator's own spelling, so the first row reads 28, the number of
// GetattrProc, "GetattrProc" and the two accessors; renaming an enumerator changes the name
// reported. Messages may be shared between rows, as FileReadMCProc and FileReadProc do with
// ReadFileRequest, so a message type does not identify a procedure. Keep each program and
// procedure pair unique, since a lookup stops at the first match and a later duplicate would never
// be found.
constexpr ProcedureInfo kProcedures[] = {
    QORV_PROC(kFileServerProgram, fs, GetattrProc, GetattrRequest, GetattrResponse),
    QORV_PROC(kFileServerProgram, fs, SetattrSUProc, SetattrRequest, SetattrResponse),
    QORV_PROC(kFileServerProgram, fs, SetattrProc, SetattrRequest, SetattrResponse),
    QORV_PROC(kFileServerProgram, fs, PermissionProc, PermissionRequest, PermissionResponse),
    QORV_PROC(kFileServerProgram, fs, GetFidMapProc, GetFidMapRequest, GetFidMapResponse),
    QORV_PROC(kFileServerProgram, fs, LookupProc, LookupRequest, LookupResponse),
    QORV_PROC(kFileServerProgram, fs, ReaddirProc, ReaddirRequest, ReaddirResponse),
    QORV_PROC(kFileServerProgram, fs, CreateProc, CreateRequest, CreateResponse),
    QORV_PROC(kFileServerProgram, fs, MkdirSUProc, MkdirRequest, MkdirResponse),
    QORV_PROC(kFileServerProgram, fs, MkdirProc, MkdirRequest, MkdirResponse),
    QORV_PROC(kFileServerProgram, fs, UnlinkProc, UnlinkRequest, UnlinkResponse),
    QORV_PROC(kFileServerProgram, fs, RmdirProc, RmdirRequest, RmdirResponse),
    QORV_PROC(kFileServerProgram, fs, RenameProc, RenameRequest, RenameResponse),
    QORV_PROC(kFileServerProgram, fs, SymlinkProc, SymlinkRequest, SymlinkResponse),
    QORV_PROC(kFileServerProgram, fs, ReadlinkProc, ReadlinkRequest, ReadlinkResponse),
    QORV_PROC(kFileServerProgram, fs, PathWalkProc, PathWalkRequest, PathWalkResponse),
    QORV_PROC(kFileServerProgram, fs, AllocateFidProc, AllocateFidRequest, AllocateFidResponse),
    QORV_PROC(kFileServerProgram, fs, FileReadMCProc, ReadFileRequest, ReadFileResponse),
    QORV_PROC(kFileServerProgram, fs, FileReadProc, ReadFileRequest, ReadFileResponse),
    QORV_PROC(kFileServerProgram, fs, FileWriteMCProc, WriteFileRequest, WriteFileResponse),
    QORV_PROC(kFileServerProgram, fs, FileWriteProc, WriteFileRequest, WriteFileResponse),
    QORV_PROC(kFileServerProgram, fs, GetRootProc, GetRootRequest, GetRootResponse),
    QORV_PROC(kFileServerProgram, fs, AdviseFileProc, AdviseFileRequest, AdviseFileResponse),
    QORV_PROC(kFileServerProgram, fs, FileClusterScanProc, ScanFileClustersRequest,
              ScanFileClustersResponse),
    QORV_PROC(kFileServerProgram, fs, CreateDevProc, CreateDevRequest, CreateDevResponse),
    QORV_PROC(kFileServerProgram, fs, GetXAttrProc, GetXAttrRequest, GetXAttrResponse),
    QORV_PROC(kFileServerProgram, fs, HardLinkProc, HardLinkRequest, HardLinkResponse),

    QORV_PROC(kVeskProgram, vk, ContainerLookupProc, ContainerLookupRequest,
              ContainerLookupResponse),
    QORV_PROC(kVeskProgram, vk, ContainerRootLookupProc, ContainerRootLookupRequest,
              ContainerRootLookupResponse),
    QORV_PROC(kVeskProgram, vk, ContainerOnFileServerFailProc,
              ContainerOnFileServerFailRequest, ContainerOnFileServerFailResponse),
    QORV_PROC(kVeskProgram, vk, VolumeLookupProc, VolumeLookupRequest,
              VolumeLookupResponse),
    QORV_PROC(kVeskProgram, vk, FileServerRegisterProc, FileServerRegisterRequest,
              FileServerRegisterResponse),
    QORV_PROC(kVeskProgram, vk, FileServerHeartbeatProc, FileServerHeartbeatRequest,
              FileServerHeartbeatResponse),
    QORV_PROC(kVeskProgram, vk, ClusterInfoProc, ClusterInfoRequest,
              ClusterInfoResponse),
    QORV_PROC(kVeskProgram, vk, VolumeTierGatewayProc, VolumeTierGatewayRequest,
              VolumeTierGatewayResponse),

    QORV_PROC(kTierGatewayProgram, kg, GetVcdLocationsProc, GetVcdLocationsRequest,
              GetVcdLocationsResponse),
    QORV_PROC(kTierGatewayProgram, kg, VcdDataReadProc, VcdDataReadRequest,
              VcdDataReadResponse),
    QORV_PROC(kTierGatewayProgram, kg, FileTransferProc, FileTransferRequest,
              FileTransferResponse),

    QORV_PROC(kSecurityProgram, fs, ChallengeResponseProc, AuthenticationReq, AuthenticationResp),
    QORV_PROC(kSecurityProgram, fs, RefreshTicketProc, RefreshTicketReq, RefreshTicketResp),

    QORV_PROC(kRpcAdminProgram, fs, TraceLevelProc, RpcTraceRequest, RpcTraceResponse),
    QORV_PROC(kRpcAdminProgram, fs, QueryBindingProc, QueryBindingsRequest, QueryBindingsResponse),
    QORV_PROC(kRpcAdminProgram, fs, RemoveIpFromBindingProc, RemoveBindingRequest,
              RemoveBindingResponse),

    QORV_PROC(kMonitorProgram, fs, NFSMonProc, NFSMonRequest, NFSMonResponse),
    QORV_PROC(kMgmtProgram, fs, NFSMgmtProc, NFSMgmtRequest, NFSMgmtResponse),
    QORV_PROC(kMgmtProgram, fs, NFSInfoThreadsProc, NFSDumpThreadInfoRequest,
              NFSDumpThreadInfoResponse),
    QORV_PROC(kMonitorProgram, fs, NFSExportProc, NFSExportRequest, NFSExportResponse),

    QORV_PROC(kGTraceProgram, fs, GTraceProc, GTraceRequest, GTraceResponse),
};

#undef QORV_PROC

}  // namespace

// The span refers to the table itself rather than to a copy, and its length follows the array, so
// a new row needs no change here.
std::span<const ProcedureInfo> AllProcedures() { return kProcedures; }

// Takes the two numbers apart, not the packed header word: 1835013 must first be split with
// ProgramOf and ProcedureOf into 28 and 5. The scan is linear over the table.
const ProcedureInfo* FindProcedure(uint32_t program, uint32_t procedure) {
  for (const ProcedureInfo& p : kProcedures) {
    // Both numbers must match, because a procedure number is looked up only within its program.
    // The pointer leads into the static table, so the caller must not free it.
    if (p.program == program && p.procedure == procedure) return &p;
  }
  // Programs without rows end here, for example the reject program 1 or the ONC RPC program
  // 100003, so callers must test for null before using the row.
  return nullptr;
}

}  // namespace qorv::fs
