/*
 * Turns the load generator's command line into a LoadOptions, or into a one-line reason why it
 * can't. ParseLoadOptions walks argv with getopt_long and hands each value to a small strict
 * parser that checks the whole text and its range. Checks that relate several options to each
 * other wait until the walk is over, since options may come in any order. The result is built in a
 * local copy and moved to the caller only once everything has passed. The operation list goes
 * through its own small grammar: commas separate phases, '+' joins operations, and '*' gives a
 * weight.
 */
#include "bench/loadgen/loadgen_options.h"

#include <getopt.h>
#include <strings.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <numeric>

namespace qorv::fs::bench {

namespace {

// Indexed by the numeric value of Op, so the order here must match the enum's. A new operation
// needs its entry at the same position and a larger kOpCount.
constexpr const char* kOpNames[kOpCount] = {
    "NULL",   "FSINFO", "GETATTR", "LOOKUP", "READ",  "WRITE", "READDIRPLUS",
    "CREATE", "REMOVE", "MKDIR",   "RMDIR",  "RENAME"};

// Case is ignored, so "read" and "READ" both match the upper-case table. An empty word matches
// nothing, which is how stray separators in --ops are caught.
bool ParseOpName(const std::string& word, Op* op) {
  for (int i = 0; i < kOpCount; ++i) {
    if (strcasecmp(word.c_str(), kOpNames[i]) == 0) {
      *op = static_cast<Op>(i);
      return true;
    }
  }
  return false;
}

// Accepts a decimal number from lo to hi, both included, and leaves *out alone on failure. The
// empty text is refused up front because strtoll would stop at its terminator and report 0 as if
// it had been read.
bool ParseInteger(const char* text, long long lo, long long hi, long long* out) {
  if (text == nullptr || *text == '\0') return false;
  // strtoll sets errno on overflow but does not clear it on success, so an old value would
  // otherwise look like a failure.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  // The end check refuses trailing text such as "8x", and also text without any digits, where end
  // stays at the start.
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}

// Works like ParseInteger, for fractions of a second too, with one day (86400 s) as the upper
// limit.
bool ParseSeconds(const char* text, double lo, double* out) {
  if (text == nullptr || *text == '\0') return false;
  errno = 0;
  char* end = nullptr;
  const double v = strtod(text, &end);
  // strtod also reads "nan" and "inf". Writing the lower bound as !(v >= lo) refuses NaN, for
  // which v < lo would be false; infinity fails the upper bound.
  if (errno != 0 || *end != '\0' || !(v >= lo) || v > 86400) return false;
  *out = v;
  return true;
}

// Keeps empty parts and returns at least one: "a,,b" gives "a", "", "b", and empty text gives one
// empty part. Callers rely on this to refuse doubled or trailing separators rather than skip them.
std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    // May equal text.size() after a trailing separator; substr allows that position and gives an
    // empty last part.
    start = at + 1;
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Does no range check: op must be one of the enumerators, not a count or a cast from outside the
// table.
const char* OpName(Op op) { return kOpNames[static_cast<int>(op)]; }

// Splits twice, into phases and then into terms, and stops at the first bad term. *out is assigned
// only after the last phase has parsed, so a failure leaves it as it was.
bool ParsePhases(const std::string& text, std::vector<Phase>* out, std::string* error) {
  std::vector<Phase> phases;
  for (const std::string& phaseText : Split(text, ',')) {
    Phase phase{phaseText, {}};
    for (const std::string& term : Split(phaseText, '+')) {
      // Without a star, find gives npos and substr(0, npos) is the whole term. With one,
      // everything after it must be a number, so "read*" and "read*2*3" are both refused.
      const size_t star = term.find('*');
      Op op;
      if (!ParseOpName(term.substr(0, star), &op)) {
        *error = "unknown operation \"" + term.substr(0, star) + "\" in --ops";
        return false;
      }
      long long weight = 1;
      if (star != std::string::npos &&
          !ParseInteger(term.c_str() + star + 1, 1, 1000, &weight)) {
        *error = "bad weight in \"" + term + "\" (1 to 1000)";
        return false;
      }
      // An operation named twice in a phase becomes one term with the weights added:
      // "read*3+write+read" gives READ 4 and WRITE 1, in order of first appearance. The limit of
      // 1000 applies to each written weight, not to the sum.
      bool merged = false;
      for (MixTerm& t : phase.mix) {
        if (t.op == op) {
          t.weight += static_cast<int>(weight);
          merged = true;
        }
      }
      if (!merged) phase.mix.push_back({op, static_cast<int>(weight)});
    }
    phases.push_back(std::move(phase));
  }
  *out = std::move(phases);
  return true;
}

// The even length is checked first so that text[i + 1] stays inside the string. 128 digits make 64
// bytes, the largest handle NFS version 3 allows. Each pair gives one byte, high digit first:
// "0aFF" becomes 10 and 255.
bool ParseHandleHex(const std::string& text, std::vector<uint8_t>* out) {
  if (text.empty() || text.size() % 2 != 0 || text.size() > 128) return false;
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexDigit(text[i]);
    const int lo = HexDigit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  *out = std::move(bytes);
  return true;
}

// A single matching term in one phase is enough, since the test file is shared by the whole run.
bool NeedsFile(const std::vector<Phase>& phases) {
  for (const Phase& p : phases) {
    for (const MixTerm& t : p.mix) {
      if (t.op == Op::kGetattr || t.op == Op::kLookup || t.op == Op::kRead ||
          t.op == Op::kWrite) {
        return true;
      }
    }
  }
  return false;
}

// The defaults in parentheses are written out by hand, so a change to an initialiser in
// LoadOptions, to the starting text of ops or to a range below has to be repeated here.
const char* const kLoadUsage =
    "usage: nfs_loadgen (--export PATH | --handle HEX) [options]\n"
    "  --host ADDR          server address (127.0.0.1)\n"
    "  --nfs-port P         NFS port, 0 asks the port mapper (2049)\n"
    "  --mount-port P       MOUNT port for --export, 0 asks the port mapper (0)\n"
    "  --export PATH        MOUNT (version 3) this path for the root handle\n"
    "  --handle HEX         use this root directory handle, no MOUNT\n"
    "  --connections N      TCP connections (1)\n"
    "  --depth D            calls in flight per connection (1)\n"
    "  --threads T          event loops, connections shared among them (min(N, 8))\n"
    "  --duration S         measured seconds per phase (5)\n"
    "  --warmup S           unmeasured seconds before each phase (1)\n"
    "  --ops LIST           phases run one after another, comma-separated; a phase is\n"
    "                       operations joined by '+', each with an optional '*WEIGHT':\n"
    "                       null fsinfo getattr lookup read write readdirplus create remove\n"
    "                       mkdir rmdir rename (null); e.g. create+remove, mkdir+rmdir\n"
    "  --size BYTES         READ and WRITE size (131072)\n"
    "  --file NAME          file in the root directory for GETATTR, LOOKUP, READ, WRITE;\n"
    "                       created and filled when missing (nfs_loadgen.dat)\n"
    "  --file-handle HEX    use this handle as the test file instead (nothing is looked up,\n"
    "                       created or filled)\n"
    "  --file-size BYTES    its size; READ and WRITE cycle over it (67108864)\n"
    "  --stable HOW         WRITE stability: unstable, data or file (unstable)\n"
    "  --stride N           READ and WRITE step N blocks of --size at a time through the file,\n"
    "                       wrapping around; N shares no factor with the block count (1)\n"
    "  --user-per-pass      every connection's pass over the file is made by a user of its\n"
    "                       own (AUTH_UNIX uid and gid from --user-base up), so per-user\n"
    "                       caches of the server start each pass cold\n"
    "  --user-base N        the first user of --user-per-pass (100000); give runs that follow\n"
    "                       each other bases far apart, so that none meets another's users\n"
    "  --json               one JSON object per line instead of key=value lines\n"
    "Prints one line per phase and operation: calls, calls/s, MB/s (10^6 bytes of READ or\n"
    "WRITE data), p50 and p99 latency in microseconds, errors. Exit status 0, 1 when it could\n"
    "not start, 2 when calls failed.\n";

// Only whole blocks count: the defaults give 67108864 / 131072 = 512, while 300000 bytes at that
// size give 2 and leave the tail unused. ioSize must not be 0, which the lower limit of --size
// ensures. The minimum of 1 keeps a later modulo by the block count defined.
uint64_t FileBlocks(const LoadOptions& o) {
  const uint64_t blocks = o.fileSize / o.ioSize;
  return blocks == 0 ? 1 : blocks;
}

bool ParseLoadOptions(int argc, char** argv, LoadOptions* out, std::string* error) {
  // Starts above every character value, so no option can be mistaken for the '?' that getopt_long
  // returns for input it can't match.
  enum {
    kHost = 256, kNfsPort, kMountPort, kExport, kHandle, kConnections, kDepth, kThreads,
    kDuration, kWarmup, kOps, kSize, kFile, kFileHandle, kFileSize, kStable, kStride, kUserPerPass, kUserBase, kJson, kHelp
  };
  static const option kLong[] = {
      {"host", required_argument, nullptr, kHost},
      {"nfs-port", required_argument, nullptr, kNfsPort},
      {"mount-port", required_argument, nullptr, kMountPort},
      {"export", required_argument, nullptr, kExport},
      {"handle", required_argument, nullptr, kHandle},
      {"connections", required_argument, nullptr, kConnections},
      {"depth", required_argument, nullptr, kDepth},
      {"threads", required_argument, nullptr, kThreads},
      {"duration", required_argument, nullptr, kDuration},
      {"warmup", required_argument, nullptr, kWarmup},
      {"ops", required_argument, nullptr, kOps},
      {"size", required_argument, nullptr, kSize},
      {"file", required_argument, nullptr, kFile},
      {"file-handle", required_argument, nullptr, kFileHandle},
      {"file-size", required_argument, nullptr, kFileSize},
      {"stable", required_argument, nullptr, kStable},
      {"stride", required_argument, nullptr, kStride},
      {"user-per-pass", no_argument, nullptr, kUserPerPass},
      {"user-base", required_argument, nullptr, kUserBase},
      {"json", no_argument, nullptr, kJson},
      {"help", no_argument, nullptr, kHelp},
      {nullptr, 0, nullptr, 0},
  };
  LoadOptions o;
  // Kept as text until the loop ends, so the default goes through the same parser as a given list
  // and a repeated --ops simply replaces the earlier one.
  std::string ops = "null";
  bool haveHandle = false;
  // getopt keeps its position in a global; resetting it makes the scan start at the first argument
  // on a repeated call too. With opterr at 0, getopt prints nothing itself and the reason travels
  // through *error alone.
  optind = 1;
  opterr = 0;
  int c;
  long long v;
  // Returns false so that a case can report and leave in one statement. It quotes optarg, the
  // value of the option being handled.
  const auto bad = [&](const char* what) {
    *error = std::string("bad ") + what + " \"" + (optarg ? optarg : "") + "\"";
    return false;
  };
  while ((c = getopt_long(argc, argv, "", kLong, nullptr)) != -1) {
    switch (c) {
      case kHost:
        if (*optarg == '\0') return bad("--host");
        o.host = optarg;
        break;
      case kNfsPort:
        if (!ParseInteger(optarg, 0, 65535, &v)) return bad("--nfs-port");
        o.nfsPort = static_cast<int>(v);
        break;
      case kMountPort:
        if (!ParseInteger(optarg, 0, 65535, &v)) return bad("--mount-port");
        o.mountPort = static_cast<int>(v);
        break;
      case kExport:
        if (*optarg != '/') return bad("--export (an absolute path)");
        o.exportPath = optarg;
        break;
      case kHandle:
        if (!ParseHandleHex(optarg, &o.rootHandle)) return bad("--handle (1 to 64 bytes in hex)");
        haveHandle = true;
        break;
      case kFileHandle:
        if (!ParseHandleHex(optarg, &o.fileHandle)) {
          return bad("--file-handle (1 to 64 bytes in hex)");
        }
        break;
      case kConnections:
        if (!ParseInteger(optarg, 1, 1024, &v)) return bad("--connections (1 to 1024)");
        o.connections = static_cast<int>(v);
        break;
      case kDepth:
        if (!ParseInteger(optarg, 1, 1024, &v)) return bad("--depth (1 to 1024)");
        o.depth = static_cast<int>(v);
        break;
      case kThreads:
        if (!ParseInteger(optarg, 0, 256, &v)) return bad("--threads (0 to 256)");
        o.threads = static_cast<int>(v);
        break;
      case kDuration:
        if (!ParseSeconds(optarg, 0.001, &o.durationSec)) return bad("--duration");
        break;
      case kWarmup:
        if (!ParseSeconds(optarg, 0, &o.warmupSec)) return bad("--warmup");
        break;
      case kOps:
        ops = optarg;
        break;
      case kSize:
        if (!ParseInteger(optarg, 1, 1 << 20, &v)) return bad("--size (1 to 1048576)");
        o.ioSize = static_cast<uint32_t>(v);
        break;
      case kFile:
        if (*optarg == '\0' || std::string(optarg).find('/') != std::string::npos ||
            std::string(optarg) == "." || std::string(optarg) == "..") {
          return bad("--file (a name in the root directory)");
        }
        o.fileName = optarg;
        break;
      case kFileSize:
        // The limit is 2^40 bytes; the ll suffix matters, as shifting a plain int by 40 is
        // undefined.
        if (!ParseInteger(optarg, 1, 1ll << 40, &v)) return bad("--file-size");
        o.fileSize = static_cast<uint64_t>(v);
        break;
      case kStable:
        if (strcmp(optarg, "unstable") == 0) {
          o.stable = Stable::kUnstable;
        } else if (strcmp(optarg, "data") == 0) {
          o.stable = Stable::kDataSync;
        } else if (strcmp(optarg, "file") == 0) {
          o.stable = Stable::kFileSync;
        } else {
          return bad("--stable (unstable, data or file)");
        }
        break;
      case kStride:
        if (!ParseInteger(optarg, 1, 1 << 30, &v)) return bad("--stride (1 to 1073741824)");
        o.stride = static_cast<uint64_t>(v);
        break;
      case kUserPerPass:
        o.userPerPass = true;
        break;
      case kUserBase:
        // The limit lies below 4294967295, so the cast keeps the value and leaves room for users
        // counted upwards from the base.
        if (!ParseInteger(optarg, 1, 4000000000ll, &v)) return bad("--user-base (1 to 4000000000)");
        o.userBase = static_cast<uint32_t>(v);
        break;
      case kJson:
        o.json = true;
        break;
      case kHelp:
        // The empty text is what tells the caller that help was asked for, so whatever the string
        // held before has to go.
        error->clear();
        return false;
      default:
        *error = std::string("unknown option \"") + argv[optind - 1] + "\"";
        return false;
    }
  }
  // getopt_long normally moves plain arguments behind the options, so what remains from optind on
  // is text that belongs to no option.
  if (optind < argc) {
    *error = std::string("unexpected argument \"") + argv[optind] + "\"";
    return false;
  }
  // Both sides are equal exactly when neither source of the root handle was given (true, true) or
  // both were (false, false).
  if (o.exportPath.empty() == !haveHandle) {
    *error = "give exactly one of --export and --handle";
    return false;
  }
  if (!ParsePhases(ops, &o.phases, error)) return false;
  // Applies only when some phase uses the test file, so a run of NULL calls accepts sizes that
  // don't fit together.
  if (NeedsFile(o.phases) && o.fileSize < o.ioSize) {
    *error = "--file-size must be at least --size";
    return false;
  }
  // A pass visits blocks / gcd different blocks. With 512 blocks, a stride of 3 reaches all of
  // them, while 2 would reach 256 and go over those twice. A single block accepts every stride.
  if (std::gcd(o.stride, FileBlocks(o)) != 1) {
    *error = "--stride " + std::to_string(o.stride) + " shares a factor with the file's " +
             std::to_string(FileBlocks(o)) + " blocks: a pass would miss some";
    return false;
  }
  // Must follow the loop, because it needs the final connection count: 5 connections get 5
  // threads, 64 get 8. The next line also lowers an explicit count, so 16 threads for 4
  // connections become 4 and no thread is left without a connection.
  if (o.threads == 0) o.threads = o.connections < 8 ? o.connections : 8;
  if (o.threads > o.connections) o.threads = o.connections;
  *out = std::move(o);
  return true;
}

}  // namespace qorv::fs::bench
