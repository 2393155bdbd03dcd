// The one fault table of the simulated cluster: rules keyed by peer, program, procedure, fid,
// offset and the nth matching call, each with the misbehaviour it makes the peer show.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace qorv::fs::sim {

// What a request carries that a fault can key on: its file (the request's fid, node, parent,
// primary fid, source parent or source fid) and its byte offset, when it has them.
struct RequestKey {
  bool hasFid = false;
  uint32_t cid = 0, cinum = 0, uniq = 0;
  bool hasOffset = false;
  uint64_t offset = 0;
};

enum class FaultAction {
  kStatus,     // reply with only the status `value`
  kDelay,      // the real reply, `value` ms late (later calls may be answered first)
  kHold,       // the real reply, kept until the test releases held replies
  kClose,      // no reply; the connection is closed (the caller sees 104)
  kRefuse,     // as kClose, and the peer refuses new connections for `value` ms (0: until it
               // is restarted or the fault table is cleared) (the caller sees 111)
  kNoReply,    // the call is dropped; the connection stays (the caller times out)
  kReject,     // a rejection frame, reason 2 (the caller sees 38)
  kFlipBit,    // the real reply with bit 0 of data byte `value` inverted
  kShortData,  // the real reply with `value` (at least 1) data bytes missing at the end
  kLongData,   // the real reply with `value` (at least 1) extra data bytes
  kWrongTag,   // the real reply with the last data byte (a payload's tag) inverted
};
const char* FaultActionName(FaultAction a);

struct Fault {
  // Match; an empty, zero or negative field matches anything.
  std::string peer;        // "ldb0", "fs1", "gw" ... (SimCluster names its peers)
  uint32_t program = 0;
  int procedure = -1;
  std::optional<RequestKey> file;  // matches on cid, cinum and uniq when hasFid
  std::optional<uint64_t> offset;
  uint32_t nth = 1;        // acts from the nth matching call on (1 = the first)
  int times = 1;           // on how many calls; -1 for every one from the nth on
  // Effect.
  FaultAction action = FaultAction::kStatus;
  int value = 0;
  int delayMs = 0;         // kStatus: the status reply this many ms late (0: at once)

  // A rule on every call of (program, procedure) from the first: action with value, on times
  // calls.
  static Fault On(uint32_t program, int procedure, FaultAction action, int value = 0,
                  int times = 1) {
    Fault f;
    f.program = program;
    f.procedure = procedure;
    f.action = action;
    f.value = value;
    f.times = times;
    return f;
  }
};

// Reads one rule from text: words "key=value" among peer, prog, proc, fid=cid.cinum.uniq,
// offset, nth, times, and action=status:N | delay:MS | hold | close | refuse[:MS] | noreply |
// reject | flipbit[:BYTE] | short[:N] | long[:N] | wrongtag. False with *error on a bad word.
bool ParseFault(const std::string& text, Fault* out, std::string* error);
std::string FaultText(const Fault& f);

class FaultTable {
 public:
  // Returns the rule's id.
  int Add(const Fault& f);
  void Clear();
  // The first rule that acts on this call, counting the call against every rule it matches.
  std::optional<Fault> Match(const std::string& peer, uint32_t program, uint32_t procedure,
                             const RequestKey& key);
  // How many calls the rule has acted on.
  int Acted(int id) const;

 private:
  struct Rule {
    int id;
    Fault fault;
    uint32_t matched = 0;
    int acted = 0;
  };
  mutable std::mutex mu_;
  std::vector<Rule> rules_;
  int nextId_ = 1;
};

}  // namespace qorv::fs::sim
