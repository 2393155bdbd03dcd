/*
 * Stores security options per cluster and answers lookups with the stored value or the table's
 * default. A 'key=value' token is split by ParseClusterOptions, matched to a table row and checked
 * by SetClusterOption, then linked into that key's list under the mutex. Lookups take the same
 * mutex, find the record and convert its text to a number on each call. They give -1 until the
 * parsed flag is set, so parsing has to come first.
 */
#include "fs/common/security/cluster_options.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <strings.h>

#include "fs/common/security/cluster_name.h"
#include "fs/common/security/security.h"

namespace qorv::fs {

// SetClusterOption uses the row number as the key and lookups index by key, so the row order must
// follow the enum. Defaults are text that passes through ConvertValueToInt like values from the
// file, so a numeric or boolean default must convert.
const ClusterConfEntryType ClusterOptionTable[OpMaxKeyType + 1] = {
    {SecurityKey, boolType, "secure", "false", false},
    {VeskHttpsPortKey, intType, "veskHttpsPort", "7443", false},
    {UseKerberoseKey, boolType, "kerberosEnable", "false", false},
    {DisableReplayDetectionKey, boolType, "disableReplayDetection", "false", false},
    {VeskPrincipalKey, strType, "veskPrincipal", "", false},
    {OpMaxKeyType, InvalidValueType, "", "", false},
};

// The list heads have no initializer of their own; without this loop GetRecord would follow
// garbage pointers.
QorvClusterOptions::QorvClusterOptions(std::mutex& mtx) : mtx_(mtx), isParsingDone_(false) {
  for (auto& head : optionInfo_) head = nullptr;
}

// Strings come from strdup and records from new, hence free for the former and delete for the
// latter. No lock is taken, so no other thread may still be using the object.
QorvClusterOptions::~QorvClusterOptions() {
  for (auto& head : optionInfo_) {
    while (head != nullptr) {
      ClusterOptionInfo* next = head->next;
      free(head->clusterName);
      free(head->value);
      delete head;
      head = next;
    }
  }
}

QorvClusterOptions::ClusterOptionInfo* QorvClusterOptions::GetRecord(const char* clusterName,
                                                                     ClusterConfKeyType key) {
  if (key < 0 || key >= OpMaxKeyType) return nullptr;
  // At most one record matches, because SetClusterOption never adds a second one for the same
  // cluster and key.
  for (ClusterOptionInfo* r = optionInfo_[key]; r != nullptr; r = r->next) {
    if (SameClusterName(r->clusterName, clusterName)) return r;
  }
  return nullptr;
}

int QorvClusterOptions::SetClusterOption(const char* clusterName, const char* key,
                                         const char* value) {
  if (clusterName == nullptr || key == nullptr || value == nullptr) {
    fprintf(stderr, "Invalid Option. Either clusterName or key or value is NULL\n");
    return EINVAL;
  }
  // Set before the key and value are checked, so after a rejected option lookups still answer with
  // defaults instead of -1.
  SetParsingDone();

  int k = 0;
  while (k < OpMaxKeyType && strcasecmp(ClusterOptionTable[k].name, key) != 0) k++;
  if (k == OpMaxKeyType) {
    fprintf(stderr, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
    return EINVAL;
  }
  const auto keyType = static_cast<ClusterConfKeyType>(k);

  // Held from the lookup to the insertion; otherwise two threads could both miss and add
  // conflicting records.
  std::lock_guard<std::mutex> lock(mtx_);
  ClusterOptionInfo* rec = GetRecord(clusterName, keyType);
  if (rec != nullptr) {
    // Case is ignored for every value type: "TRUE" after "true" returns 0 and the first spelling
    // stays stored. This comes before validation, so a differing second value is reported as an
    // override even if it is also invalid.
    if (strcasecmp(rec->value, value) == 0) return 0;
    fprintf(stderr, "Invalid Option, record already found, cannot override %s=%s for cluster: %s\n",
            key, value, clusterName);
    return EINVAL;
  }
  if (!IsValidValue(keyType, value)) {
    fprintf(stderr, "Invalid Option %s=%s for cluster: %s\n", key, value, clusterName);
    return EINVAL;
  }
  rec = new (std::nothrow) ClusterOptionInfo{keyType, strdup(clusterName), strdup(value), nullptr};
  if (rec == nullptr || rec->clusterName == nullptr || rec->value == nullptr) {
    // Either strdup may have failed alone; free accepts null, so both pointers can be released
    // unconditionally.
    if (rec != nullptr) {
      free(rec->clusterName);
      free(rec->value);
      delete rec;
    }
    fprintf(stderr, "Not enough memory\n");
    return ENOMEM;
  }
  rec->next = optionInfo_[keyType];
  optionInfo_[keyType] = rec;
  return 0;
}

bool QorvClusterOptions::IsValidValue(ClusterConfKeyType key, const char* value) {
  if (key < 0 || key >= OpMaxKeyType || value == nullptr) return false;
  if (ClusterOptionTable[key].type == strType) return true;
  // Works because legal numbers and booleans are never negative, which leaves -1 free to mean
  // invalid.
  return ConvertValueToInt(key, value) >= 0;
}

int QorvClusterOptions::ConvertValueToInt(ClusterConfKeyType key, const char* value) {
  if (key < 0 || key >= OpMaxKeyType || value == nullptr) return -1;
  switch (ClusterOptionTable[key].type) {
    case boolType:
      if (strcasecmp(value, "false") == 0) return 0;
      if (strcasecmp(value, "true") == 0) return 1;
      return -1;
    case intType: {
      // Range-checked on the full width, so that a value past 32 bits cannot wrap
      // into the legal range.
      long v = strtol(value, nullptr, 10);
      // Both ends are legal: 0 and 65535 are returned as they are, 65536 gives -1.
      return (v >= 0 && v <= MAX_PORT_NO) ? static_cast<int>(v) : -1;
    }
    default:
      return -1;
  }
}

int QorvClusterOptions::GetIntValue(const char* clusterName, ClusterConfKeyType key) {
  if (clusterName == nullptr) {
    fprintf(stderr, "GetIntValue Error: clusterName is NULL\n");
    return -1;
  }
  if (!IsParsingDone()) {
    fprintf(stderr, "Error: GetIntValue called without parsing Conf file\n");
    return -1;
  }
  if (key < 0 || key >= OpMaxKeyType) return -1;
  std::lock_guard<std::mutex> lock(mtx_);
  const ClusterOptionInfo* rec = GetRecord(clusterName, key);
  // The conversion stays under the lock because it reads the record's text. Without a record,
  // veskHttpsPort converts its default "7443" to 7443.
  return ConvertValueToInt(key, rec != nullptr ? rec->value : ClusterOptionTable[key].defaultValue);
}

bool QorvClusterOptions::IsSecurityEnabled(const char* clusterName) {
  if (clusterName == nullptr) {
    fprintf(stderr, "IsSecurityEnabled Error: clusterName is NULL\n");
    return false;
  }
  return GetIntValue(clusterName, SecurityKey) == 1;
}

QorvClusterOptions& ProcessClusterOptions() {
  return Security::GetSecurityInstance()->GetClusterOptions();
}

// Overwrites the first '=' with a terminator, so token must be writable. "veskPrincipal=a=b"
// becomes key "veskPrincipal" and value "a=b". A token without '=' returns before SetClusterOption
// and so does not mark the options parsed.
int ParseClusterOptions(QorvClusterOptions& opts, char* clusterName, char* token) {
  if (clusterName == nullptr || token == nullptr) {
    fprintf(stderr, "Invalid Option. Either clusterName or Option is NULL\n");
    return EINVAL;
  }
  char* eq = strchr(token, '=');
  if (eq == nullptr) {
    fprintf(stderr, "Invalid Option: %s for cluster: %s\n", token, clusterName);
    return EINVAL;
  }
  *eq = '\0';
  return opts.SetClusterOption(clusterName, token, eq + 1);
}

int ParseClusterOptions(char* clusterName, char* token) {
  return ParseClusterOptions(ProcessClusterOptions(), clusterName, token);
}

void SetClusterConfParsingDone() { Security::GetSecurityInstance()->SetParsingDone(); }

}  // namespace qorv::fs
