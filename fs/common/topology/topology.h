// Ordering of replicas by their distance in the cluster topology (paths such as
// /data/rack1/node7) from this client: nearest first, ties at the nearest distance
// shuffled so that load spreads among equally near replicas. Stateless; runs on the
// caller's thread.
#pragma once

#include "fs/proto/common.pb.h"
#include "fs/proto/vesk.pb.h"

namespace qorv::fs {

class Topology {
 public:
  static const int InvalDistance = 1000;   // missing or invalid path; never shuffled
  static const int LaggingMirror = 1001;   // a mirror too far behind; dropped

  // The number of path components of each side below their deepest common one:
  // /data/rack1/node7 and /data/rack1/node8 are 2 apart. InvalDistance when a path
  // is null, empty or does not start with '/'. Paths need no terminating NUL.
  static int GetDistance(const char* a, int alen, const char* b, int blen);

  // Sorts the n distances ascending, moving indices with them, then shuffles the
  // indices tied at the smallest distance (unless it is InvalDistance or more),
  // with a generator seeded from the wall clock's seconds.
  static void SortAndShuffle(int n, int* distances, int* indices);

  // Fills sorted_index[0 .. nrservers) with the order in which to use the servers.
  static void SortAndShuffleServers(const Server* const* servers, int nrservers, int* sorted_index,
                                    const char* clientTopo, int clientTopolen);

  // Reorders cinfo's aservers in place: its reachable servers (the first
  // size(aservers) - size(unreachableservers)) nearest first, then the servers of
  // unreachableservers nearest first. A reply listing more unreachable servers than
  // servers is left as it is.
  static void SortActiveServers(vesk::ContainerInfo* cinfo, const char* clientTopo, int clientTopolen);

  // Drops the mirrors synced longer than the cluster's skew tolerance before the
  // newest one and orders the rest nearest first, keeping mirrorcontainers and
  // mirrorvolprops paired. Needs at least 2 mirrors and lists of equal length;
  // otherwise the response is left as it is.
  static void SortMirrorContainers(vesk::ContainerRootLookupResponse* cresp, const char* clientTopo,
                                   int clientTopolen);
};

}  // namespace qorv::fs
