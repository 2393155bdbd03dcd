#pragma once
// Tickets by key type and cluster, filled from ticket files. A ticket file is text: one entry
// a line, "<cluster> <sealed entry>", the sealed entry being the Base64 text of a TicketAndKey
// encrypted under the ticket-file wrapping key (IV | ciphertext | tag). Blank lines and lines
// whose first token starts with '#' are skipped.
//
// REQUIRES: security_mtx held for every call.
#include <sys/stat.h>

#include <cstdint>
#include <forward_list>
#include <optional>
#include <string>

#include "fs/proto/security.pb.h"

namespace qorv::fs {

class Security;

// What identifies one version of a ticket file: a reload is due when any of it changes.
struct TicketFileStamp {
  bool valid = false;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  int64_t size = 0;
  uint64_t inode = 0;

  static TicketFileStamp FromStat(const struct stat& st);
  bool operator==(const TicketFileStamp&) const = default;
};

class TicketAndKeyStore {
 public:
  static constexpr ServerKeyType maxKeyType_ = ServerKeyTypeMax;
  // A line is read into a buffer of this size; the rest of a longer line reads as a new one.
  static constexpr int kLineBufferSize = 65536;

  struct TicketAndKeyInfo {
    std::optional<std::string> clusterName;  // nullopt: stored under a null name
    TicketAndKey ticketAndKey;
    ~TicketAndKeyInfo();
  };

  TicketAndKeyStore() = default;
  TicketAndKeyStore(const TicketAndKeyStore&) = delete;
  TicketAndKeyStore& operator=(const TicketAndKeyStore&) = delete;

  // Stores a copy under (type, cluster), replacing the entry of that name. 0, or 22 for a
  // type outside 0..3.
  int SetTicketAndKey(int type, const char* clusterName, const TicketAndKey& ticketAndKey);
  // Copies the entry of (type, cluster) into *out: 0, 22 for a type outside 0..3, 2 when
  // there is none.
  int GetTicketAndKeyForCluster(int type, const char* clusterName, TicketAndKey* out) const;

  // Loads a ticket file: stores each entry under its ticket's key type (VobdUtilKey entries
  // as ServerKey); with newClusterAdded, entries already stored are kept as they are. Stops
  // at the first bad line with 22 or 9 (a line on standard error), keeping what was stored
  // before it. The errno of open when the file cannot be opened; 22 when it is a symbolic
  // link, not a regular file, owned by another user than root or the security object's
  // effective user, or writable by group or others, or when the wrapping key cannot be read.
  // On success, *stamp (when given) is the identity of the file that was read.
  int SetTicketAndKeyFile(const Security* security, const char* path, bool newClusterAdded,
                          TicketFileStamp* stamp = nullptr);
  int SetTicketAndKeyFile(const Security* security, const char* path) {
    return SetTicketAndKeyFile(security, path, false);
  }

 private:
  // Loads one line's entry, decrypting into plain (kLineBufferSize bytes); 0, or the code
  // that stops the load.
  int LoadEntry(const Key& wrapKey, const char* path, const char* clusterName,
                const char* sealed, bool newClusterAdded, uint8_t* plain);
  const TicketAndKeyInfo* Find(int type, const char* clusterName) const;

  std::forward_list<TicketAndKeyInfo> ticketAndKeyInfo_[maxKeyType_];  // newest first
};

}  // namespace qorv::fs
