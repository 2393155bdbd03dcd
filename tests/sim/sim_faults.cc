/*
 * Turns one-line rule texts into faults and back, and decides which fault, if any, a call meets.
 * ParseFault and FaultText share the action words of FaultActionName, so both directions use one
 * vocabulary. FaultTable keeps its rules in the order they were added, with a matched and an acted
 * count for each. Match advances those counts and Acted reads one back, under the same mutex, so
 * calls arriving on several threads are counted one at a time.
 */
#include "sim/sim_faults.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace qorv::fs::sim {

const char* FaultActionName(FaultAction a) {
  switch (a) {
    case FaultAction::kStatus: return "status";
    case FaultAction::kDelay: return "delay";
    case FaultAction::kHold: return "hold";
    case FaultAction::kClose: return "close";
    case FaultAction::kRefuse: return "refuse";
    case FaultAction::kNoReply: return "noreply";
    case FaultAction::kReject: return "reject";
    case FaultAction::kFlipBit: return "flipbit";
    case FaultAction::kShortData: return "short";
    case FaultAction::kLongData: return "long";
    case FaultAction::kWrongTag: return "wrongtag";
  }
  return "?";
}

namespace {

bool ParseNumber(const std::string& s, long long* out) {
  // Without this check an empty string would pass as 0, since strtoll would leave end on the
  // terminator.
  if (s.empty()) return false;
  char* end = nullptr;
  *out = strtoll(s.c_str(), &end, 10);
  return *end == '\0';
}

bool ParseAction(const std::string& s, Fault* f) {
  const size_t colon = s.find(':');
  const std::string name = s.substr(0, colon);
  long long v = 0;
  const bool hasValue = colon != std::string::npos;
  if (hasValue && !ParseNumber(s.substr(colon + 1), &v)) return false;
  // ParseAction knows only the actions listed here; a new one needs an entry as well as a name in
  // FaultActionName.
  static const FaultAction all[] = {
      FaultAction::kStatus,   FaultAction::kDelay,     FaultAction::kHold,
      FaultAction::kClose,    FaultAction::kRefuse,    FaultAction::kNoReply,
      FaultAction::kReject,   FaultAction::kFlipBit,   FaultAction::kShortData,
      FaultAction::kLongData, FaultAction::kWrongTag};
  for (FaultAction a : all) {
    if (name != FaultActionName(a)) continue;
    // These two need an explicit number; the others fall back to 0, so a bare "refuse" lasts until
    // a restart or a clear.
    if ((a == FaultAction::kStatus || a == FaultAction::kDelay) && !hasValue) return false;
    f->action = a;
    f->value = static_cast<int>(v);
    return true;
  }
  return false;
}

}  // namespace

bool ParseFault(const std::string& text, Fault* out, std::string* error) {
  // Filled locally and copied out at the end, so *out is untouched when parsing fails.
  Fault f;
  bool haveAction = false;
  std::istringstream words(text);
  std::string w;
  while (words >> w) {
    const size_t eq = w.find('=');
    if (eq == std::string::npos) {
      *error = "not key=value: " + w;
      return false;
    }
    const std::string k = w.substr(0, eq);
    const std::string v = w.substr(eq + 1);
    long long n = 0;
    bool ok = true;
    if (k == "peer") {
      f.peer = v;
    } else if (k == "prog") {
      ok = ParseNumber(v, &n) && n >= 0;
      f.program = static_cast<uint32_t>(n);
    } else if (k == "proc") {
      ok = ParseNumber(v, &n);
      f.procedure = static_cast<int>(n);
    } else if (k == "fid") {
      RequestKey key;
      // Three conversions are required: "1.2" yields two and is rejected.
      key.hasFid = sscanf(v.c_str(), "%u.%u.%u", &key.cid, &key.cinum, &key.uniq) == 3;
      ok = key.hasFid;
      f.file = key;
    } else if (k == "offset") {
      ok = ParseNumber(v, &n) && n >= 0;
      f.offset = static_cast<uint64_t>(n);
    } else if (k == "nth") {
      ok = ParseNumber(v, &n) && n >= 1;
      f.nth = static_cast<uint32_t>(n);
    } else if (k == "times") {
      ok = ParseNumber(v, &n) && (n >= 1 || n == -1);
      f.times = static_cast<int>(n);
    } else if (k == "action") {
      ok = ParseAction(v, &f);
      haveAction = ok;
    } else {
      ok = false;
    }
    if (!ok) {
      *error = "bad word: " + w;
      return false;
    }
  }
  if (!haveAction) {
    *error = "no action";
    return false;
  }
  *out = f;
  return true;
}

std::string FaultText(const Fault& f) {
  std::ostringstream s;
  if (!f.peer.empty()) s << "peer=" << f.peer << ' ';
  if (f.program != 0) s << "prog=" << f.program << ' ';
  if (f.procedure >= 0) s << "proc=" << f.procedure << ' ';
  if (f.file && f.file->hasFid) s << "fid=" << f.file->cid << '.' << f.file->cinum << '.' << f.file->uniq << ' ';
  if (f.offset) s << "offset=" << *f.offset << ' ';
  // The value is printed even where the action ignores it; ParseAction accepts a number after
  // every action, so "hold:0" reads back as hold.
  s << "nth=" << f.nth << " times=" << f.times << " action=" << FaultActionName(f.action) << ':'
    << f.value;
  return s.str();
}

int FaultTable::Add(const Fault& f) {
  std::lock_guard<std::mutex> l(mu_);
  rules_.push_back({nextId_, f});
  // Ids keep rising across Clear, so an old id does not come to name a newer rule.
  return nextId_++;
}

void FaultTable::Clear() {
  std::lock_guard<std::mutex> l(mu_);
  rules_.clear();
}

std::optional<Fault> FaultTable::Match(const std::string& peer, uint32_t program,
                                       uint32_t procedure, const RequestKey& key) {
  std::lock_guard<std::mutex> l(mu_);
  std::optional<Fault> acting;
  for (Rule& r : rules_) {
    const Fault& f = r.fault;
    if (!f.peer.empty() && f.peer != peer) continue;
    if (f.program != 0 && f.program != program) continue;
    if (f.procedure >= 0 && static_cast<uint32_t>(f.procedure) != procedure) continue;
    if (f.file && f.file->hasFid &&
        (!key.hasFid || key.cid != f.file->cid || key.cinum != f.file->cinum ||
         key.uniq != f.file->uniq)) {
      continue;
    }
    if (f.offset && (!key.hasOffset || key.offset != *f.offset)) continue;
    // Counted even when an earlier rule already acts, so nth means the nth matching call, not the
    // nth left over.
    ++r.matched;
    // With nth=2 and times=1, call 1 is too early, call 2 acts, and call 3 finds acted already at
    // 1.
    const bool inWindow = r.matched >= f.nth && (f.times < 0 || r.acted < f.times);
    // A rule that loses to an earlier one keeps its remaining times: of two identical rules with
    // times=1, the first acts on call 1 and the second on call 2.
    if (inWindow && !acting) {
      ++r.acted;
      acting = f;
    }
  }
  return acting;
}

int FaultTable::Acted(int id) const {
  std::lock_guard<std::mutex> l(mu_);
  for (const Rule& r : rules_) {
    if (r.id == id) return r.acted;
  }
  // An id that was never issued or has been cleared gives 0, the same as a rule that has not acted
  // yet.
  return 0;
}

}  // namespace qorv::fs::sim
