/*
 * Orders servers and mirrors for this client by turning each topology path into a distance and
 * sorting on it. GetDistance compares two paths, SortAndShuffle sorts the distances together with
 * an index array, and the callers then rebuild their protobuf lists in the order of those indices.
 * Servers without a usable path get InvalDistance and so end up behind the near ones. The lists
 * are rebuilt aside and swapped in at the end, because the indices refer to positions in the old
 * list.
 */
#include "fs/common/topology/topology.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "fs/common/topology/rand48.h"
#include "fs/common/util/qorv_time.h"

namespace qorv::fs {
namespace {

int CountSlashes(const char* p, int from, int len) {
  return static_cast<int>(std::count(p + from, p + len, '/'));
}

// The string's length is passed along, so the path is compared without relying on a terminating
// NUL.
int DistanceTo(const char* clientTopo, int clientTopolen, const std::string& path) {
  return Topology::GetDistance(clientTopo, clientTopolen, path.data(), static_cast<int>(path.size()));
}

}  // namespace

int Topology::GetDistance(const char* a, int alen, const char* b, int blen) {
  if (a == nullptr || b == nullptr || alen <= 0 || blen <= 0 || a[0] != '/' || b[0] != '/') {
    return InvalDistance;
  }
  // Both paths start with '/', so the comparison begins at 1 and p = 0 is already a valid common
  // slash.
  int i = 1;
  int p = 0;  // the last '/' of the common part
  while (i < alen && i < blen && a[i] == b[i]) {
    if (a[i] == '/') p = i;
    i++;
  }
  if (i == alen && i == blen) return 0;
  // The shorter path is a whole-component prefix of the longer one.
  if ((i == alen && b[i] == '/') || (i == blen && a[i] == '/')) p = i;
  return CountSlashes(a, p, alen) + CountSlashes(b, p, blen);
}

void Topology::SortAndShuffle(int n, int* distances, int* indices) {
  if (n < 2) return;
  for (int i = 0; i < n - 1; i++) {
    for (int j = i + 1; j < n; j++) {
      if (distances[j] < distances[i]) {
        std::swap(distances[i], distances[j]);
        std::swap(indices[i], indices[j]);
      }
    }
  }
  if (distances[0] >= InvalDistance) return;
  int m = 1;
  while (m < n && distances[m] == distances[0]) m++;
  if (m == 1) return;
  // Seeded with the second, so that calls within one second agree on the order.
  struct timeval now;
  WallClockNow(&now);
  Rand48 rng(static_cast<long>(now.tv_sec));
  for (int k = m - 1; k >= 0; k--) {
    const int r = static_cast<int>(rng.Next() % m);
    // Only the indices move: the tied distances are equal, so both arrays still match entry by
    // entry, which SortMirrorContainers relies on.
    if (r != k) std::swap(indices[k], indices[r]);
  }
}

void Topology::SortAndShuffleServers(const Server* const* servers, int nrservers, int* sorted_index,
                                     const char* clientTopo, int clientTopolen) {
  if (nrservers <= 0) return;
  std::vector<int> distances(static_cast<size_t>(nrservers));
  for (int i = 0; i < nrservers; i++) {
    sorted_index[i] = i;
    distances[i] = servers[i]->has_topology() ? DistanceTo(clientTopo, clientTopolen, servers[i]->topology())
                                              : InvalDistance;
  }
  SortAndShuffle(nrservers, distances.data(), sorted_index);
}

void Topology::SortActiveServers(vesk::ContainerInfo* cinfo, const char* clientTopo, int clientTopolen) {
  const int nunreachable = cinfo->unreachableservers_size();
  const int nreachable = cinfo->aservers_size() - nunreachable;
  if (nreachable < 0) return;  // an inconsistent reply: nothing sound to reorder

  google::protobuf::RepeatedPtrField<Server> sorted;
  sorted.Reserve(cinfo->aservers_size());
  // Sized for the larger group, because both passes below reuse it.
  std::vector<int> order(static_cast<size_t>(std::max(nreachable, nunreachable)));
  // The reachable servers move into the new list; unreachableservers stays as it is.
  SortAndShuffleServers(cinfo->aservers().data(), nreachable, order.data(), clientTopo, clientTopolen);
  // Swapping avoids a deep copy and leaves an empty message behind in the old list, which is
  // discarded below.
  for (int i = 0; i < nreachable; i++) sorted.Add()->Swap(cinfo->mutable_aservers(order[i]));
  SortAndShuffleServers(cinfo->unreachableservers().data(), nunreachable, order.data(), clientTopo,
                        clientTopolen);
  for (int i = 0; i < nunreachable; i++) *sorted.Add() = cinfo->unreachableservers(order[i]);
  cinfo->mutable_aservers()->Swap(&sorted);
}

void Topology::SortMirrorContainers(vesk::ContainerRootLookupResponse* cresp, const char* clientTopo,
                                    int clientTopolen) {
  const int n = cresp->mirrorcontainers_size();
  if (n < 2 || cresp->mirrorvolprops_size() != n) return;

  // Widened before the multiplication, so that a large tolerance in seconds cannot overflow 32
  // bits.
  const int64_t toleranceMs =
      static_cast<int64_t>(QorvClusterDefaults::default_instance().mirrortimeskewtolerancesec()) * 1000;
  std::vector<int64_t> synced(static_cast<size_t>(n));
  int64_t maxSynced = 0;
  for (int i = 0; i < n; i++) {
    const vesk::VolumeProperties& vp = cresp->mirrorvolprops(i);
    // A mirror without sync information counts as time 0, the oldest possible, and is dropped once
    // another mirror is newer by more than the tolerance.
    synced[i] = vp.has_mirrorinfo() ? static_cast<int64_t>(vp.mirrorinfo().datasrcsnapcreatetimemillis()) : 0;
    maxSynced = std::max(maxSynced, synced[i]);
  }
  std::vector<int> distances(static_cast<size_t>(n));
  std::vector<int> order(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    const vesk::VolumeProperties& vp = cresp->mirrorvolprops(i);
    order[i] = i;
    // With a tolerance of 30 s and a newest time of 100000 ms, a mirror at 69999 is dropped and
    // one at 70000 stays.
    if (synced[i] < maxSynced - toleranceMs) {
      distances[i] = LaggingMirror;
    } else {
      distances[i] = vp.has_topology() ? DistanceTo(clientTopo, clientTopolen, vp.topology().topologyrestricted())
                                       : InvalDistance;
    }
  }
  SortAndShuffle(n, distances.data(), order.data());

  google::protobuf::RepeatedPtrField<vesk::ContainerInfo> containers;
  google::protobuf::RepeatedPtrField<vesk::VolumeProperties> volprops;
  for (int i = 0; i < n; i++) {
    // The distances were sorted along with order, so distances[i] belongs to the mirror order[i],
    // not to mirror i.
    if (distances[i] == LaggingMirror) continue;
    containers.Add()->Swap(cresp->mutable_mirrorcontainers(order[i]));
    // Uses the same index as the container, which keeps the two lists paired.
    volprops.Add()->Swap(cresp->mutable_mirrorvolprops(order[i]));
  }
  cresp->mutable_mirrorcontainers()->Swap(&containers);
  cresp->mutable_mirrorvolprops()->Swap(&volprops);
}

}  // namespace qorv::fs
