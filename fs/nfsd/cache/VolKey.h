// The key of the volume cache: the volume a volume link names, seen from one cluster. The
// entry that holds the key owns its two name texts.
#pragma once

#include <cstdint>

namespace qorv::fs {

struct VolKey {
  uint32_t clusterID_ = 0;                 // cluster that holds the link
  char* volname_ = nullptr;                // name of the linked volume
  char* srcClusterName_ = nullptr;         // source cluster of a mirror; null unless mirror_
  bool mirror_ = false;                    // the link resolves to the volume's mirror

  // StrHash of the volume name.
  uint64_t VolKeyHash() const;
  // Same cluster, mirror flag and volume name, and the same source cluster: both absent, or
  // both present and equal (an absent name never equals an empty one).
  bool VolKeyEquals(const VolKey& other) const;
};

}  // namespace qorv::fs
