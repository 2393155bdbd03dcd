// The request record of the simulated cluster: every request any peer receives, in arrival
// order, with its time, connection and message, and what the peer did with it. Tests ask the
// record instead of reading logs.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/sim_faults.h"

namespace qorv::fs::sim {

struct Request {
  uint64_t seq = 0;        // arrival order across all peers, from 1
  uint64_t timeUs = 0;     // microseconds since the cluster started
  std::string peer;        // the peer's name
  uint64_t conn = 0;       // connection id, unique across the cluster
  uint32_t program = 0;
  uint32_t procedure = 0;
  uint32_t callId = 0;
  std::string msg;         // the request message as received
  size_t dataLen = 0;      // bytes of data after the message
  RequestKey key;          // the file and offset the request names
  // Outcome: the status the reply carried (INT32_MIN when none was sent), "rejected" or the
  // fault that acted, and a note from the service (for example why written data was refused).
  int status = INT32_MIN;
  std::string outcome;
  std::string note;

  // Parses the message into the request type. False when it does not parse.
  template <class M>
  bool As(M* out) const {
    return out->ParseFromString(msg);
  }
};

// A filter; zero, negative and empty fields match anything.
struct RequestFilter {
  std::string peer;
  uint32_t program = 0;
  int procedure = -1;

  static RequestFilter OfPeer(std::string p) { return {std::move(p), 0, -1}; }
  static RequestFilter Of(uint32_t program, int procedure) { return {"", program, procedure}; }
};

class RequestRecord {
 public:
  RequestRecord();
  // Appends a request and returns its sequence number.
  uint64_t Add(Request r);
  void SetOutcome(uint64_t seq, int status, const std::string& outcome, const std::string& note);
  std::vector<Request> Find(const RequestFilter& f = {}) const;
  size_t Count(const RequestFilter& f = {}) const;
  void Clear();
  uint64_t NowUs() const;
  // One line per request: seq, time, peer, conn, prog, proc, call, status, outcome, data length,
  // note, and the message in hexadecimal.
  std::string Text() const;

 private:
  mutable std::mutex mu_;
  std::vector<Request> all_;
  uint64_t next_ = 1;
  uint64_t startUs_;
};

}  // namespace qorv::fs::sim
