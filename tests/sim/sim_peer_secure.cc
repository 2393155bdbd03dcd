// The peers on a secure cluster: every frame opened by the connection's session before the
// call goes the way of a plain one (fault table, service, record), and the security program
// (4001) answered by the peer itself: the authentication with the challenge answer
// challenge + 1 and a session key, the ticket refresh with 0 or 22.
#include <sys/uio.h>

#include "sim/sim_peer.h"

namespace qorv::fs::sim {

// Only the length of the data goes in; the caller sends the data bytes themselves after the head.
std::string Connection::Head(const RpcHeader& reply, const std::string& msg, size_t dataLen) {
  return secure ? secure->ReplyHead(reply, msg, dataLen) : EncodeHead(reply, msg, dataLen);
}

// Takes the place of the plain loop on the connection's reader thread. Returning from it is enough
// to end the connection, because ServeConnection then closes it.
void Peer::ServeSecure(const std::shared_ptr<Connection>& c) {
  SecureFrameReader reader(c->fd);
  SecureWire w;
  FrameError err;
  Frame f;
  while (!c->closed.load() && reader.Next(&w, &err)) {
    std::string why;
    const SecureSession::Verdict v = c->secure->OpenCall(w, &f, &why);
    // A frame that opens but is no request is skipped without a record, as on a plain connection.
    if (v == SecureSession::Verdict::kCall && !f.hdr.request()) continue;
    if (v != SecureSession::Verdict::kCall) {
      // No call could be opened, so the record names only the peer and connection; f may still
      // hold the previous call and is not used.
      Request r = RecordOf(*c, nullptr);
      const uint64_t seq = shared_->record.Add(std::move(r));
      shared_->record.SetOutcome(seq, INT32_MIN,
                                 v == SecureSession::Verdict::kRefuse ? "refused" : "closed", why);
      if (v == SecureSession::Verdict::kClose) break;
      // Built without Head, so this rejection is not sealed under the connection's keys, and
      // reading goes on after it.
      const std::string rej = SecureSession::RejectBytes(nullptr);
      struct iovec iv = {const_cast<char*>(rej.data()), rej.size()};
      c->Send(&iv, 1);
      continue;
    }
    // Branches off before HandleCall, so the fault table never sees security calls.
    if (ProgramOf(f.hdr) == kSecurityProgram) {
      AnswerSecurity(c, f);
    } else {
      HandleCall(c, f);
    }
  }
}

// Records the call first, then answers in one of three ways: a rejection without the session's
// seal when the challenge is missing, a sealed rejection for an unknown procedure, or a sealed
// reply with a status.
void Peer::AnswerSecurity(const std::shared_ptr<Connection>& c, const Frame& f) {
  const uint32_t proc = ProcedureOf(f.hdr);
  Request r = RecordOf(*c, &f);
  const uint64_t seq = shared_->record.Add(std::move(r));
  std::string reply;
  int status = 0;
  if (proc == kAuthenticateProc) {
    AuthenticationReq req;
    if (!req.ParseFromString(f.msg) || !req.has_challenge()) {
      shared_->record.SetOutcome(seq, INT32_MIN, "refused", "no challenge");
      const std::string rej = SecureSession::RejectBytes(&f.hdr);
      struct iovec iv = {const_cast<char*>(rej.data()), rej.size()};
      c->Send(&iv, 1);
      return;
    }
    AuthenticationResp rep;
    rep.set_status(0);
    // A challenge of 41 is answered with 42.
    rep.set_challengeresponse(req.challenge() + 1);
    rep.mutable_sessionkey()->set_key(c->secure->TakeSessionKey(f.hdr));
    rep.set_exchangeresponse(false);  // this end renews
    reply = rep.SerializeAsString();
  } else if (proc == kRefreshTicketProc) {
    RefreshTicketReq req;
    Ticket t;
    // The ticket is opened only if the request parses; either failure gives 22, sent as an
    // ordinary reply and not as a rejection. The opened ticket's contents are not used further.
    status = req.ParseFromString(f.msg) &&
                     OpenTicket(req.encryptedticket(), shared_->secure->ServerKey(), &t)
                 ? 0
                 : 22;
    RefreshTicketResp rep;
    rep.set_status(status);
    reply = rep.SerializeAsString();
  } else {
    shared_->record.SetOutcome(seq, INT32_MIN, "rejected", "");
    const std::string head = c->Head(RejectHeader(f.hdr, 2), "", 0);
    struct iovec iv = {const_cast<char*>(head.data()), head.size()};
    c->Send(&iv, 1);
    return;
  }
  // Set before sending, so whoever receives the reply finds the outcome in the record.
  shared_->record.SetOutcome(seq, status, "", "");
  const std::string head = c->Head(ReplyHeader(f.hdr), reply, 0);
  struct iovec iv = {const_cast<char*>(head.data()), head.size()};
  c->Send(&iv, 1);
}

}  // namespace qorv::fs::sim
