// The NFS load generator: N TCP connections (libnfs's raw asynchronous client, each from a
// reserved port when run as root), D calls kept in flight on each, the connections shared by T
// threads that each run one poll loop. Each phase runs for its warm-up and then its measured
// window; only calls that complete inside the window count.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/loadgen/latency_histogram.h"
#include "bench/loadgen/loadgen_options.h"

namespace qorv::fs::bench {

struct OpFigures {
  uint64_t calls = 0;   // answered NFS3_OK (NULL: answered) inside the window
  uint64_t errors = 0;  // refused, failed, not NFS3_OK or unanswered, inside the window or after
  uint64_t bytes = 0;   // READ and WRITE data moved by the counted calls
  LatencyHistogram latency;  // of the counted calls
};

struct PhaseFigures {
  std::string phase;
  double seconds = 0;  // the measured window
  std::array<OpFigures, kOpCount> ops;
};

struct LoadReport {
  std::string error;  // set when the run could not start or a connection broke
  std::vector<PhaseFigures> phases;
};

// Connects, prepares (MOUNT, the test file) and runs every phase of the options, handing each
// phase's figures to onPhase (when set) as soon as the phase ends.
LoadReport RunLoad(const LoadOptions& options,
                   const std::function<void(const PhaseFigures&)>& onPhase = {});

// One line per operation that was called in the phase: key=value pairs, or a JSON object.
std::string FormatPhase(const LoadOptions& options, const PhaseFigures& figures);

}  // namespace qorv::fs::bench
