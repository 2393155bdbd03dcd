#pragma once
// The one rule by which cluster names match, wherever a name is looked up: the cluster
// configuration file, the per-cluster options and the ticket stores. Names are written by
// people in several files ("MyCluster" in one, "mycluster" in another), so letter case never
// tells two clusters apart.
#include <strings.h>

namespace qorv::fs {

// REQUIRES: both names non-null.
inline bool SameClusterName(const char* a, const char* b) { return strcasecmp(a, b) == 0; }

}  // namespace qorv::fs
