#include "baseutils/src/cc/ticket_and_key_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "fs/common/security/cluster_name.h"
#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"

namespace qorv::fs {

namespace {

// Cluster names match as everywhere else (SameClusterName); two null names are equal.
bool SameName(const std::optional<std::string>& stored, const char* name) {
  if (!stored.has_value() || name == nullptr) return !stored.has_value() && name == nullptr;
  return SameClusterName(stored->c_str(), name);
}

// Splits off the next blank- or tab-separated token; null when none is left.
char* NextToken(char** cursor) {
  char* p = *cursor;
  while (*p == ' ' || *p == '\t') ++p;
  if (*p == '\0') {
    *cursor = p;
    return nullptr;
  }
  char* start = p;
  while (*p != '\0' && *p != ' ' && *p != '\t') ++p;
  if (*p != '\0') *p++ = '\0';
  *cursor = p;
  return start;
}

// A ticket file must not be a link, must be a regular file and must be writable only by
// its owner, who is root or the effective user: anyone else could plant tickets in it.
bool TicketFileTrusted(const struct stat& st, uint32_t euid) {
  return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == euid) &&
         (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The line for an entry that cannot be decoded or decrypted; returns the load's stop code.
int DecodeFailed(const char* path, unsigned err) {
  fprintf(stderr, "Failed to parse (decode phase) the TicketAndKeyFile entry for file %s err %u\n",
          path, err);
  return 9;
}

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

}  // namespace

TicketFileStamp TicketFileStamp::FromStat(const struct stat& st) {
  TicketFileStamp s;
  s.valid = true;
  s.mtimeSec = st.st_mtim.tv_sec;
  s.mtimeNsec = st.st_mtim.tv_nsec;
  s.size = st.st_size;
  s.inode = st.st_ino;
  return s;
}

TicketAndKeyStore::TicketAndKeyInfo::~TicketAndKeyInfo() {
  if (ticketAndKey.has_userkey()) WipeKey(ticketAndKey.mutable_userkey());
}

const TicketAndKeyStore::TicketAndKeyInfo* TicketAndKeyStore::Find(int type,
                                                                   const char* name) const {
  for (const TicketAndKeyInfo& e : ticketAndKeyInfo_[type]) {
    if (SameName(e.clusterName, name)) return &e;
  }
  return nullptr;
}

int TicketAndKeyStore::SetTicketAndKey(int type, const char* clusterName,
                                       const TicketAndKey& ticketAndKey) {
  if (type < 0 || type >= maxKeyType_) return 22;
  for (TicketAndKeyInfo& e : ticketAndKeyInfo_[type]) {
    if (SameName(e.clusterName, clusterName)) {
      if (e.ticketAndKey.has_userkey()) WipeKey(e.ticketAndKey.mutable_userkey());
      e.ticketAndKey.CopyFrom(ticketAndKey);
      return 0;
    }
  }
  TicketAndKeyInfo& e = ticketAndKeyInfo_[type].emplace_front();
  if (clusterName != nullptr) e.clusterName = clusterName;
  e.ticketAndKey.CopyFrom(ticketAndKey);
  return 0;
}

int TicketAndKeyStore::GetTicketAndKeyForCluster(int type, const char* clusterName,
                                                 TicketAndKey* out) const {
  if (type < 0 || type >= maxKeyType_) return 22;
  const TicketAndKeyInfo* e = Find(type, clusterName);
  if (e == nullptr) return 2;
  out->CopyFrom(e->ticketAndKey);
  return 0;
}

int TicketAndKeyStore::SetTicketAndKeyFile(const Security* security, const char* path,
                                           bool newClusterAdded, TicketFileStamp* stamp) {
  // Non-blocking so that a FIFO in the file's place cannot stall the open.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    if (err != ELOOP) return err;
    fprintf(stderr, "TicketAndKey file %s refused: it is a symbolic link\n", path);
    return 22;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !TicketFileTrusted(st, security->euid())) {
    fprintf(stderr,
            "TicketAndKey file %s refused: it must be a regular file owned by root or uid %u "
            "and not writable by group or others\n",
            path, security->euid());
    close(fd);
    return 22;
  }
  std::unique_ptr<FILE, FileCloser> file(fdopen(fd, "r"));
  if (!file) {
    const int err = errno;
    close(fd);
    return err;
  }
  Key wrapKey;
  KeyWiper wipeWrapKey(&wrapKey);
  if (Security::GetKeyForKeyFile(&wrapKey) != 0) return 22;

  // Two buffers per load: the line, and the plaintext of its entry.
  std::unique_ptr<char[]> line(new char[kLineBufferSize]);
  std::unique_ptr<uint8_t[]> plain(new uint8_t[kLineBufferSize]);
  while (fgets(line.get(), kLineBufferSize, file.get()) != nullptr) {
    char* nl = strchr(line.get(), '\n');
    if (nl != nullptr) *nl = '\0';
    char* cursor = line.get();
    const char* clusterName = NextToken(&cursor);
    if (clusterName == nullptr || clusterName[0] == '#') continue;
    const char* sealed = NextToken(&cursor);
    if (sealed == nullptr) {
      fprintf(stderr, "TicketAndKey file %s parsing failed clusterName %s\n", path, clusterName);
      return 22;
    }
    const int err =
        LoadEntry(wrapKey, path, clusterName, sealed, newClusterAdded, plain.get());
    if (err != 0) return err;
  }
  if (stamp != nullptr) *stamp = TicketFileStamp::FromStat(st);
  return 0;
}

int TicketAndKeyStore::LoadEntry(const Key& wrapKey, const char* path, const char* clusterName,
                                 const char* sealed, bool newClusterAdded, uint8_t* plain) {
  // Shorter than 33 characters cannot carry an IV and a tag.
  const int sealedLen = static_cast<int>(strlen(sealed));
  if (sealedLen < 33) return DecodeFailed(path, 9);
  int plainLen = 0;
  int err = Security::DecodeDataFromKeyFile(wrapKey, sealed, sealedLen, plain,
                                            kLineBufferSize, &plainLen);
  if (err != 0) return DecodeFailed(path, static_cast<unsigned>(err));
  TicketAndKey tk;
  const bool parsed = tk.ParseFromArray(plain, plainLen);
  SecureWipe(plain, static_cast<size_t>(plainLen));
  // The local copy holds the user key too; wipe it whichever way this returns.
  KeyWiper wipeLocal(tk.has_userkey() ? tk.mutable_userkey() : nullptr);
  if (!parsed) {
    fprintf(stderr, "Failed to parse (parse protobuf phase) the TicketAndKeyFile entry for file "
            "%s err %u\n", path, 0u);
    return 9;
  }
  const std::string& ticket = tk.encryptedticket();
  ServerKeyType type = VeskKey;
  if (ticket.empty() ||
      Security::GetTicketKeyType(reinterpret_cast<const uint8_t*>(ticket.data()),
                                 static_cast<int>(ticket.size()), &type) != 0) {
    fprintf(stderr, "Failed to parse ticket in the TicketAndKeyFile entry for file %s\n", path);
    return 9;
  }
  if (type < 0 || type >= maxKeyType_) {
    fprintf(stderr, "Ticket in the TicketAndKeyFile entry for file %s has key type %d\n", path,
            type);
    return 9;
  }
  // The presence test uses the ticket's own type, so a VobdUtilKey entry is always stored.
  if (newClusterAdded && Find(type, clusterName) != nullptr) return 0;
  const int storeType = type == VobdUtilKey ? ServerKey : type;
  return SetTicketAndKey(storeType, clusterName, tk);
}

}  // namespace qorv::fs
