/*
 * Collects requests in one in-memory list guarded by one mutex. Add numbers a request and returns
 * the number, which the caller later hands to SetOutcome to fill in what became of it. Find, Count
 * and Text read under the same lock, and Find returns copies, so its results stay valid while more
 * requests arrive.
 */
#include "sim/sim_record.h"

#include <chrono>
#include <climits>
#include <cstdio>

namespace qorv::fs::sim {

namespace {

// A steady clock does not jump when the wall clock is set, so differences from startUs_ never go
// backwards.
uint64_t SteadyUs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The sign test comes before the cast, which would turn -1 into 4294967295. Procedure 0 can
// therefore be asked for, while program 0 means any program.
bool Matches(const RequestFilter& f, const Request& r) {
  return (f.peer.empty() || f.peer == r.peer) && (f.program == 0 || f.program == r.program) &&
         (f.procedure < 0 || static_cast<uint32_t>(f.procedure) == r.procedure);
}

}  // namespace

RequestRecord::RequestRecord() : startUs_(SteadyUs()) {}

uint64_t RequestRecord::NowUs() const { return SteadyUs() - startUs_; }

uint64_t RequestRecord::Add(Request r) {
  std::lock_guard<std::mutex> l(mu_);
  // Numbering and appending share one lock hold, which keeps the numbers in all_ consecutive;
  // SetOutcome's index depends on that.
  r.seq = next_++;
  all_.push_back(std::move(r));
  return all_.back().seq;
}

void RequestRecord::SetOutcome(uint64_t seq, int status, const std::string& outcome,
                               const std::string& note) {
  std::lock_guard<std::mutex> l(mu_);
  // Sequence numbers count from the last Clear, so the entry sits at seq - first.
  if (all_.empty() || seq < all_.front().seq) return;
  // With entries 8, 9 and 10 held, seq 10 gives index 2. An outcome for a request already cleared,
  // say 5, was dropped above.
  const size_t i = seq - all_.front().seq;
  if (i >= all_.size()) return;
  all_[i].status = status;
  // The status is replaced each time, but an empty outcome or note leaves the earlier text
  // standing.
  if (!outcome.empty()) all_[i].outcome = outcome;
  if (!note.empty()) all_[i].note = note;
}

std::vector<Request> RequestRecord::Find(const RequestFilter& f) const {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<Request> out;
  for (const Request& r : all_) {
    if (Matches(f, r)) out.push_back(r);
  }
  return out;
}

size_t RequestRecord::Count(const RequestFilter& f) const {
  std::lock_guard<std::mutex> l(mu_);
  size_t n = 0;
  for (const Request& r : all_) n += Matches(f, r) ? 1 : 0;
  return n;
}

// next_ goes on counting, so a late outcome for a cleared request cannot land on a newer one.
void RequestRecord::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  all_.clear();
}

std::string RequestRecord::Text() const {
  std::lock_guard<std::mutex> l(mu_);
  std::string out;
  static const char* digits = "0123456789abcdef";
  for (const Request& r : all_) {
    char head[256];
    // The microseconds are padded to six digits: 1500000 prints as 1.500000.
    snprintf(head, sizeof head, "%llu %llu.%06llu %s conn=%llu prog=%u proc=%u call=%u ",
             static_cast<unsigned long long>(r.seq),
             static_cast<unsigned long long>(r.timeUs / 1000000),
             static_cast<unsigned long long>(r.timeUs % 1000000), r.peer.c_str(),
             static_cast<unsigned long long>(r.conn), r.program, r.procedure, r.callId);
    out += head;
    out += r.status == INT_MIN ? std::string("status=none") : "status=" + std::to_string(r.status);
    out += " outcome=" + (r.outcome.empty() ? std::string("replied") : r.outcome);
    out += " data=" + std::to_string(r.dataLen);
    if (!r.note.empty()) out += " note=\"" + r.note + "\"";
    out += " msg=";
    for (unsigned char c : r.msg) {
      out += digits[c >> 4];
      out += digits[c & 15];
    }
    out += '\n';
  }
  return out;
}

}  // namespace qorv::fs::sim
