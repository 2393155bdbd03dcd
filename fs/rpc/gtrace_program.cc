/*
 * Answers a single RPC procedure that inspects and controls the trace ring obtained from GT.
 * RequestArrived turns away other procedure ids, then runs Execute synchronously, which parses the
 * message and hands it to one handler according to its request type. Handlers return 0 or an
 * errno-style code, and that code travels back as the status inside a normal reply. The reply
 * lives in a heap record that must survive until GTraceReplySent frees it.
 */
#include "fs/rpc/gtrace_program.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "fs/common/trace/GTrace.h"
#include "fs/proto/proto_util.h"
#include "fs/rpc/rpc_binding.h"

namespace qorv::fs {
namespace {

constexpr int kErrNoMemory = 12;
constexpr int kErrInvalid = 22;
constexpr int kModeCount = 2;
// The position of a name is cast to GTraceMode in SetMode, so the order must follow that enum;
// Info picks index 1 for CONTINUOUS and 0 for any other mode.
constexpr const char* kModeNames[kModeCount] = {"DEFAULT", "CONTINUOUS"};
constexpr int kLevelCount = static_cast<int>(TraceLevel::Total);

// The length test comes first so that a prefix such as "cont" does not match "CONTINUOUS";
// strncasecmp alone would accept it.
bool EqualsNoCase(const std::string& text, const char* name) {
  return text.size() == strlen(name) && strncasecmp(text.data(), name, text.size()) == 0;
}

// A request type unknown to this build parses into the unknown fields (proto2 keeps
// unrecognised enum values there) and would otherwise read as the default, dump.
bool HasUnknownRequestType(const GTraceRequest& req) {
  using google::protobuf::internal::WireFormatLite;
  const std::string& u = req.unknown_fields();
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(u.data()),
                                            static_cast<int>(u.size()));
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) return false;
    if (WireFormatLite::GetTagFieldNumber(tag) == GTraceRequest::kReqtypeFieldNumber) return true;
    // The payload has to be skipped for the next ReadTag to land on a tag; malformed data ends the
    // scan as "not found".
    if (!WireFormatLite::SkipField(&in, tag)) return false;
  }
}

int SetMode(GTraceSingleThread* ring, const std::string& mode) {
  for (int m = 0; m < kModeCount; ++m) {
    if (EqualsNoCase(mode, kModeNames[m])) {
      ring->SetMode(static_cast<GTraceMode>(m));
      return 0;
    }
  }
  return kErrInvalid;
}

int SetSize(GTraceSingleThread* ring, uint32_t sizeKiB) {
  // Tested before the multiplication, which is done in 32 bits and would wrap to 0 at 4194304 KiB.
  // The upper bound itself is refused.
  if (sizeKiB == 0 || sizeKiB >= GTraceProgram::MaxSizeKiB) return kErrInvalid;
  return ring->Resize(sizeKiB * 1024);
}

// Nothing changes unless both the module and the level are known.
int SetLevel(GTrace* gt, const std::string& module, const std::string& level) {
  const bool all = EqualsNoCase(module, "all");
  // ModuleCount stands for "no match"; "all" skips the search and is therefore exempt from the
  // check after it.
  size_t which = ModuleCount;
  for (size_t i = 0; !all && i < ModuleCount; ++i) {
    if (EqualsNoCase(module, ModuleInfo[i].name)) {
      which = i;
      break;
    }
  }
  if (!all && which == ModuleCount) return kErrInvalid;
  const bool byDefault = EqualsNoCase(level, "DEFAULT");
  int named = -1;
  for (int l = 0; !byDefault && l < kLevelCount; ++l) {
    if (EqualsNoCase(level, LevelInfo[l])) named = l;
  }
  if (!byDefault && named < 0) return kErrInvalid;
  // Half-open range: module index 3 gives 3..4 and touches one entry, "all" gives 0..ModuleCount.
  // With "DEFAULT" each module gets its own default level, not a common one.
  const size_t first = all ? 0 : which;
  const size_t last = all ? ModuleCount : which + 1;
  for (size_t i = first; i < last; ++i) {
    gt->SetLevel(static_cast<Module>(i), byDefault ? ModuleInfo[i].defaultLevel : named);
  }
  return 0;
}

void Info(GTrace* gt, GTraceSingleThread* ring, GTraceResponse* reply) {
  reply->set_mode(kModeNames[ring->Mode() == GTraceMode::CONTINUOUS ? 1 : 0]);
  reply->set_size(static_cast<int32_t>(ring->BufSize()));
  for (int l = 0; l < kLevelCount; ++l) reply->add_levels(LevelInfo[l]);
  for (size_t i = 0; i < ModuleCount; ++i) {
    ModuleDetail* row = reply->add_modules();
    row->set_name(ModuleInfo[i].name);
    row->set_level(LevelName(static_cast<unsigned>(gt->GetLevel(static_cast<Module>(i)))));
  }
}

int Print(GTraceSingleThread* ring, uint32_t sizeKiB, GTraceResponse* reply) {
  // Widened to 64 bits before the cap, so a huge request is cut to MaxPrintBytes instead of
  // wrapping to a small length.
  const auto length =
      static_cast<uint32_t>(std::min<uint64_t>(uint64_t{sizeKiB} * 1024, GTraceProgram::MaxPrintBytes));
  // Zero is a valid request here and yields empty text, whereas SetSize rejects it.
  if (length == 0) {
    reply->set_tracedata("");
    return 0;
  }
  // The nothrow form lets a failed allocation become a status in the reply instead of an
  // exception.
  std::unique_ptr<char[]> text(new (std::nothrow) char[length]);
  if (text == nullptr) return kErrNoMemory;
  const int n = ring->Print(text.get(), length);
  reply->set_tracedata(text.get(), static_cast<size_t>(n));
  return 0;
}

// Carries out one request and fills reply; returns its status.
int Execute(const void* msg, uint32_t msgLen, GTraceResponse* reply) {
  GTraceRequest req;
  if (ParseFromBuffer(&req, msg, msgLen) != 0 || HasUnknownRequestType(req)) return kErrInvalid;
  GTrace* gt = GT;
  GTraceSingleThread* ring = gt != nullptr ? gt->GetMyGT() : nullptr;
  // Without the trace ring there is nothing to act on.
  if (ring == nullptr) return kErrInvalid;
  switch (req.reqtype()) {
    case dump:
      ring->Dump(true, true);
      return 0;
    case setMode:
      return SetMode(ring, req.mode());
    case setSize:
      return SetSize(ring, req.size());
    case setLevel:
      return SetLevel(gt, req.module(), req.level());
    case reset:
      ring->Reset();
      return 0;
    case info:
      Info(gt, ring, reply);
      return 0;
    case print:
      return Print(ring, req.size(), reply);
  }
  // Reached when the parsed type matches no case above.
  return kErrInvalid;
}

}  // namespace

GTraceProgram::GTraceProgram() : RpcProgram(kProgramId) { loopbackOnly_ = true; }

void GTraceProgram::RequestArrived(RpcBinding* binding, RpcCallContext* ctx,
                                   uint16_t procedureId, uint32_t msgLen, void* msg) {
  if (procedureId != GTraceProc) {
    binding->RejectCall(ctx);
    return;
  }
  auto* wa = new GTraceWA();
  wa->rpcwa.mustFreeMsg_ = false;
  wa->rpcwa.encryptMsg_ = true;
  wa->rpcwa.encryptProtobuf_ = true;
  const int status = Execute(msg, msgLen, &wa->reply);
  // Must precede set_status, since Clear would wipe the status too; a failed request thus returns
  // nothing but its code.
  if (status != 0) wa->reply.Clear();
  wa->reply.set_status(status);
  // From here on wa belongs to the send: GTraceReplySent deletes it, so it must not be touched
  // after this call.
  binding->SendReply(ctx, &wa->reply, -1, nullptr, 0, nullptr, true, GTraceReplySent, wa,
                     &wa->rpcwa);
}

void GTraceProgram::RequestArrived(void*, RpcBinding* binding, RpcCallContext* ctx,
                                   uint16_t procedureId, uint32_t msgLen, void* msg) {
  RequestArrived(binding, ctx, procedureId, msgLen, msg);
}

// The error argument is ignored because the cleanup is the same whether or not the send succeeded.
// What rpcwa holds is released first, while the record still exists.
void GTraceProgram::GTraceReplySent(void* arg, int) {
  auto* wa = static_cast<GTraceWA*>(arg);
  wa->rpcwa.FreeMsgArea();
  wa->rpcwa.FreeIovs();
  delete wa;
}

}  // namespace qorv::fs
