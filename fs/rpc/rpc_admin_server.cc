/*
 * Answers admin requests to read or set the trace level, list connections and remove a peer
 * address. Each accepted request gets a heap record that holds the parsed message, the response
 * and the reply's work area, and ReplySent deletes it. A trace request is answered at once, while
 * a new listing or a removal goes to the binding layer and is answered from its completion.
 * Listings share one snapshot per server, which iteratorInUse_ and iteratorValid_ guard, later
 * pages are cut from, and a timer drops.
 */
#include "fs/rpc/rpc_admin_server.h"

#include <cstdint>
#include <mutex>

#include "fs/proto/proto_util.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_server.h"
#include "fs/rpc/rpc_trace.h"

namespace qorv::fs {

int MAX_CONNECTIONS_IN_PROTOBUF = 1000;

namespace {

constexpr int kErrInvalid = 22;
constexpr int kErrBusy = 11;

}  // namespace

// ---- Connection listing (binding layer, RPC thread) -----------------------------------------

void RpcBindingConnection::Write2Protobuf(QueryBindingsResponse* response) {
  const RpcBinding* b = binding_;
  RpcConnectionInfo* c = response->add_connections();
  c->set_binding(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(b)));
  // The unsigned address is stored as a signed number, so one with the top bit set appears
  // negative. The request handlers cast host back to uint32_t in the same way.
  c->set_ip(static_cast<int32_t>(ip_.load(std::memory_order_relaxed)));
  c->set_port(b->port_);
  c->set_sock(sock_);
  c->set_state(connectState_);
  c->set_wkconnection(wellKnownConnection_);
  c->set_anon(b->IsAnon());
  c->set_onc(b->isONC_);
  c->set_writenotifyenabled(writeNotifyEnabled_);
  c->set_readnotifydisabled(readNotifyDisabled_);
  c->set_vmspliceenabled(doVmSplice_);
  c->set_natip(b->natIp_);
  c->set_connid(myConnId_);
  c->set_extport(b->extListenPort_);
  c->set_peerid(b->peerId_);
  c->set_flags(static_cast<int32_t>(b->Flags()));
  c->set_sessionkeyserver(b->sessionKeyServer_);
}

void RpcBinding::Write2Protobuf(QueryBindingsResponse* response) {
  for (int i = 0; i < NumIps(); ++i) Slot(i).Write2Protobuf(response);
}

namespace {

// host 0 lists the slot itself; otherwise a slot with that address lists its whole binding.
void ListSlot(RpcBindingConnection* c, QueryBindingsResponse* response, uint32_t host) {
  if (host == 0) {
    c->Write2Protobuf(response);
  } else if (c->ip_.load(std::memory_order_relaxed) == host) {
    c->binding_->Write2Protobuf(response);
  }
}

}  // namespace

void RpcBindingInstance::ListWKConnections(QueryBindingsResponse* response, uint32_t host) {
  for (RpcBindingConnection* head : wellKnownConnections_) {
    for (RpcBindingConnection* c = head; c != nullptr; c = c->wkNext_) ListSlot(c, response, host);
  }
}

void RpcBindingInstance::ListAllAnonConnections(QueryBindingsResponse* response, uint32_t host) {
  for (RpcBindingConnection* head : allConnections_) {
    for (RpcBindingConnection* c = head; c != nullptr; c = c->hnext_) {
      // The well-known walk has listed these already.
      if (c->wellKnownConnection_ && !c->binding_->IsAnon()) continue;
      ListSlot(c, response, host);
    }
  }
}

namespace {

void QueryBindingsCB(void* arg, int) {
  auto* wa = static_cast<RpcWorkArea*>(arg);
  RpcBindingInstance* rbi = RpcBinding::GetInstance(wa->iid_, static_cast<int>(wa->serverId_));
  auto* response = static_cast<QueryBindingsResponse*>(wa->queryBindingsMsg);
  {
    // Held across both walks, so that the well-known chains cannot change between or during them.
    std::lock_guard<std::mutex> lock(rbi->wkBindingMtx);
    rbi->ListWKConnections(response, wa->hostIp);
    rbi->ListAllAnonConnections(response, wa->hostIp);
  }
  // The mutex is released by now, so a completion run from here may take wkBindingMtx itself.
  RpcBinding::CallAllCBs(wa, 0);
}

}  // namespace

void RpcBinding::QueryBindings(QueryBindingsResponse* msg, uint32_t host, CallbackFunc* cb,
                               void* cbarg, RpcWorkArea* wa, int serverId) {
  wa->queryBindingsMsg = msg;
  PostAdminWalk(host, QueryBindingsCB, cb, cbarg, wa, serverId);
}

// ---- The program ------------------------------------------------------------------------------

RpcAdminServer::RpcAdminServer(RpcServer* rs) : RpcProgram(kProgramId), rs_(rs) {
  loopbackOnly_ = true;
  // The timer callback receives this record as its argument and finds the server through it.
  timerWA_.adminServer = this;
}

void RpcAdminServer::RequestArrived(RpcBinding* binding, RpcCallContext* ctx,
                                    uint16_t procedureId, uint32_t msgLen, void* msg) {
  // The range leaves just the three procedures, so the default case below can only be a removal. A
  // new procedure needs a wider range here and a case of its own.
  if (procedureId < TraceLevelProc || procedureId > RemoveIpFromBindingProc) {
    RpcTrace("rpcadmin: Got a request for proc %d\n", procedureId);
    binding->RejectCall(ctx);
    return;
  }
  // From here on every path must lead to exactly one Reply, because the reply's completion is what
  // frees wa.
  auto* wa = new RpcAdminWA();
  wa->r = binding;
  wa->ctx = ctx;
  wa->rpcWA.mustFreeMsg_ = false;
  wa->rpcWA.encryptMsg_ = true;
  wa->rpcWA.encryptProtobuf_ = true;
  wa->rpcWA.iid_ = 0;
  switch (procedureId) {
    case TraceLevelProc:
      DoTraceLevelProc(wa, msgLen, msg);
      break;
    case QueryBindingProc:
      QueryBindingsProc(wa, msgLen, msg);
      break;
    default:
      RemoveBindingProc(wa, msgLen, msg);
      break;
  }
}

void RpcAdminServer::Reply(RpcAdminWA* wa, const google::protobuf::MessageLite* response,
                           CallbackFunc* replySent) {
  // wa is the completion's argument and holds the reply's work area, so callers must not touch it
  // after this call.
  wa->r->SendReply(wa->ctx, response, -1, nullptr, 0, nullptr, true, replySent, wa, &wa->rpcWA);
}

void RpcAdminServer::ReplySent(void* arg, int) {
  auto* wa = static_cast<RpcAdminWA*>(arg);
  wa->rpcWA.FreeMsgArea();
  wa->rpcWA.FreeIovs();
  delete wa;
}

void RpcAdminServer::DoTraceLevelProc(RpcAdminWA* wa, uint32_t msgLen, const void* msg) {
  if (ParseFromBuffer(&wa->traceReq, msg, msgLen) != 0) {
    if (rs_->TraceAbove(0)) RpcTrace("rpcadmin: Unable to parse trace level proc request\n");
    wa->traceResp.set_status(kErrInvalid);
  } else {
    // A negative level only reads: -1 changes nothing and returns the current level, while 0 or
    // more is set first and then read back.
    if (wa->traceReq.level() >= 0) rs_->SetTraceLevel(wa->traceReq.level());
    wa->traceResp.set_status(0);
    wa->traceResp.set_level(rs_->TraceLevel());
  }
  Reply(wa, &wa->traceResp, ReplySent);
}

// A nonzero start continues the existing snapshot. Otherwise the request begins a new listing,
// which is refused as busy while a snapshot exists or is being taken, so a second listing has to
// wait until the timer has dropped the first.
void RpcAdminServer::QueryBindingsProc(RpcAdminWA* wa, uint32_t msgLen, const void* msg) {
  QueryBindingsResponse* resp = &wa->queryBindingsResp;
  resp->Clear();
  const QueryBindingsRequest& req = wa->queryBindingsReq;
  if (ParseFromBuffer(&wa->queryBindingsReq, msg, msgLen) != 0) {
    if (rs_->TraceAbove(0)) RpcTrace("rpcadmin: Unable to parse query bindings proc request\n");
    resp->set_status(kErrInvalid);
  } else if (req.has_start() && req.start() != 0) {
    // A continuation; a start outside the listing is refused.
    const int start = req.start();
    // iteratorInUse_ would not do here, as it is already set while the walk is still filling
    // bindingsIterator_. The bounds also meet the precondition of CopyNumConnections.
    if (iteratorValid_ && start > 0 && start < bindingsIterator_.connections_size()) {
      resp->set_status(0);
      CopyNumConnections(resp, bindingsIterator_, start, MAX_CONNECTIONS_IN_PROTOBUF);
    } else {
      resp->set_status(kErrInvalid);
    }
  } else if (iteratorInUse_) {
    resp->set_status(kErrBusy);
  } else {
    // Set before the walk is posted, so that another query arriving in between cannot clear the
    // message the walk will fill.
    iteratorInUse_ = true;
    bindingsIterator_.Clear();
    wa->adminServer = this;
    const uint32_t host = req.has_host() ? static_cast<uint32_t>(req.host()) : 0;
    RpcBinding::QueryBindings(&bindingsIterator_, host, QueryBindingsProcDone, wa, &wa->rpcWA,
                              rs_->serverId_);
    // No reply yet: QueryBindingsProcDone sends it with the first page.
    return;
  }
  Reply(wa, resp, ReplySent);
}

void RpcAdminServer::QueryBindingsProcDone(void* arg, int status) {
  auto* wa = static_cast<RpcAdminWA*>(arg);
  RpcAdminServer* self = wa->adminServer;
  QueryBindingsResponse* resp = &wa->queryBindingsResp;
  if (status == 0) {
    // iteratorInUse_ stays set on success, which keeps new listings out until the timer fires.
    // After a failure it is cleared at once, so that the next query can start over.
    self->iteratorValid_ = true;
    CopyNumConnections(resp, self->bindingsIterator_, 0, MAX_CONNECTIONS_IN_PROTOBUF);
    // Started once per snapshot and not extended by paging: a page asked for after the timer has
    // fired gets kErrInvalid. iteratorInUse_ also keeps this timer record from being queued twice.
    g_Dispatch.AddTimed(SnapshotLifetimeMs, InvalidateQueryBindings, &self->timerWA_, 0, 0,
                        &self->timerWA_.dispWA);
  } else {
    self->iteratorInUse_ = false;
  }
  resp->set_status(status);
  Reply(wa, resp, ReplySent);
}

void RpcAdminServer::InvalidateQueryBindings(void* arg, int) {
  RpcAdminServer* self = static_cast<RpcAdminTimerWA*>(arg)->adminServer;
  self->bindingsIterator_.Clear();
  self->iteratorValid_ = false;
  self->iteratorInUse_ = false;
}

void RpcAdminServer::CopyNumConnections(QueryBindingsResponse* response,
                                        const QueryBindingsResponse& snapshot, int start,
                                        int count) {
  const int n = snapshot.connections_size();
  // Reached with start 0 when the snapshot is empty: the reply then has no records and hasmore
  // false.
  if (start >= n) {
    response->set_hasmore(false);
    return;
  }
  // With 2500 records and count 1000, the pages are 0 to 999 with next start 1000, 1000 to 1999
  // with next start 2000, and 2000 to 2499 with hasmore false. A listing of exactly 2000 ends with
  // its second page, since end is then not below n.
  int end = start + count;
  if (end < n) {
    response->set_hasmore(true);
    response->set_start(end);
  } else {
    response->set_hasmore(false);
    end = n;
  }
  for (int i = start; i < end; ++i) *response->add_connections() = snapshot.connections(i);
}

void RpcAdminServer::RemoveBindingProc(RpcAdminWA* wa, uint32_t msgLen, const void* msg) {
  if (ParseFromBuffer(&wa->removeBindingReq, msg, msgLen) != 0) {
    if (rs_->TraceAbove(0)) RpcTrace("rpcadmin: Unable to parse remove binding proc request\n");
    wa->removeBindingResp.set_status(kErrInvalid);
    Reply(wa, &wa->removeBindingResp, ReplySent);
    return;
  }
  // Removal goes by address alone, which is why the trace shows port 0.
  const auto host = static_cast<uint32_t>(wa->removeBindingReq.host());
  RpcTrace("rpcadmin: remove connection to %u.%u.%u.%u:%u\n", host >> 24, (host >> 16) & 0xff,
           (host >> 8) & 0xff, host & 0xff, 0u);
  RpcBinding::RemoveConnFromBinding(host, RemoveBindingProcDone, wa, &wa->rpcWA, rs_->serverId_);
}

void RpcAdminServer::RemoveBindingProcDone(void* arg, int status) {
  auto* wa = static_cast<RpcAdminWA*>(arg);
  wa->removeBindingResp.set_status(status);
  Reply(wa, &wa->removeBindingResp, ReplySent);
}

}  // namespace qorv::fs
