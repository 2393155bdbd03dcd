// What one run of the NFS load generator does: the server to reach, where its root handle comes
// from, the shape of the load (connections x calls in flight), its timing and the phases of
// operations, and how the figures are printed. Parsed from the command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorv::fs::bench {

// The namespace operations act on names of each call slot's own in the root directory: CREATE
// and REMOVE, MKDIR and RMDIR (each pair on one name, the second never left out), RENAME
// between two names (its file made before the phase when the phase makes none).
enum class Op {
  kNull, kFsinfo, kGetattr, kLookup, kRead, kWrite, kReaddirplus,
  kCreate, kRemove, kMkdir, kRmdir, kRename
};
constexpr int kOpCount = 12;

// "NULL", "FSINFO", ...: the procedure's name as printed.
const char* OpName(Op op);

struct MixTerm {
  Op op;
  int weight;  // calls of this operation per round of the mix
};

// One timed phase: its operations interleaved by weight on every connection.
struct Phase {
  std::string name;  // as written on the command line, e.g. "read*3+write"
  std::vector<MixTerm> mix;
};

enum class Stable { kUnstable = 0, kDataSync = 1, kFileSync = 2 };

struct LoadOptions {
  std::string host = "127.0.0.1";
  int nfsPort = 2049;   // 0: ask the port mapper
  int mountPort = 0;    // 0: ask the port mapper
  std::string exportPath;           // MOUNT this to get the root handle, or
  std::vector<uint8_t> rootHandle;  // use this one (no MOUNT)
  int connections = 1;
  int depth = 1;    // calls in flight per connection
  int threads = 0;  // event loops; 0: one per connection, at most 8
  double durationSec = 5;
  double warmupSec = 1;  // run but not counted, before each phase's measured window
  uint32_t ioSize = 131072;
  std::string fileName = "nfs_loadgen.dat";  // in the root directory
  std::vector<uint8_t> fileHandle;  // or this handle as the test file (no LOOKUP, no CREATE)
  uint64_t fileSize = 64ull << 20;
  // READ and WRITE go to block (n x stride) mod blocks at a connection's n-th call: 1 is
  // sequential; a stride that shares no factor with the block count still covers every block
  // once per pass, but out of order.
  uint64_t stride = 1;
  // Each connection's pass over the file (blocks calls) goes out as a new AUTH_UNIX user, so
  // that per-user caches of the server see every pass cold: uids (and gids) userBase, userBase
  // + 1, ... in the order the passes start. Runs that follow each other give bases far apart.
  bool userPerPass = false;
  uint32_t userBase = 100000;
  Stable stable = Stable::kUnstable;
  std::vector<Phase> phases;
  bool json = false;
};

// Parses argv into *out; false with *error (a one-line reason) on bad input. "--help" gives
// false with an empty *error.
bool ParseLoadOptions(int argc, char** argv, LoadOptions* out, std::string* error);

// "null,read*3+write" -> phases; false with *error on an unknown name or a bad weight.
bool ParsePhases(const std::string& text, std::vector<Phase>* out, std::string* error);

// Hexadecimal text of 1 to 64 bytes ("0000000004030000...") -> bytes; false on anything else.
bool ParseHandleHex(const std::string& text, std::vector<uint8_t>* out);

// The blocks of --size that READ and WRITE cycle over (at least 1).
uint64_t FileBlocks(const LoadOptions& o);

// The block a connection's n-th READ or WRITE goes to: (n x stride) mod blocks.
inline uint64_t PassBlock(uint64_t n, uint64_t blocks, uint64_t stride) {
  return (n % blocks) * stride % blocks;
}

// True when a phase needs the test file (GETATTR, LOOKUP, READ, WRITE).
bool NeedsFile(const std::vector<Phase>& phases);

extern const char* const kLoadUsage;

}  // namespace qorv::fs::bench
