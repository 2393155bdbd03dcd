// The ticket-file wrapping key: 64 hexadecimal digits (and an optional newline) in
// conf/ticketfile.key under the install directory, readable by its owner only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "baseutils/src/cc/install_dir.h"
#include "fs/common/security/crypto_gcm.h"
#include "fs/common/security/secure_wipe.h"
#include "fs/common/security/security.h"

namespace qorv::fs {

namespace {

constexpr char kKeyFile[] = "conf/ticketfile.key";
// Two digits for each key byte.
constexpr int kHexDigits = 2 * CryptoGCM::kKeySize;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes exactly kHexDigits digits, optionally followed by one newline, into key.
bool ParseKeyText(const char* text, int len, uint8_t* key) {
  // 64 digits and a newline make 65 bytes and pass; a "\r\n" ending makes 66 and is refused.
  if (len == kHexDigits + 1 && text[kHexDigits] == '\n') --len;
  if (len != kHexDigits) return false;
  for (int i = 0; i < CryptoGCM::kKeySize; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // The first digit is the high half: "3f" gives 3 << 4 | 15 = 63.
    key[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

}  // namespace

// Reads the file on each call. Every failure returns 22 with *out untouched, because it is written
// only once the whole text has parsed.
int Security::GetKeyForKeyFile(Key* out) {
  char path[1024];
  if (InstallPath(kKeyFile, path, sizeof(path)) != 0) {
    fprintf(stderr, "Ticket file key path under %s is too long\n", InstallDir());
    return 22;
  }
  // A symbolic link as the last path component fails the open, and a FIFO cannot stall it.
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "Unable to open the ticket file key %s: %s\n", path, strerror(errno));
    return 22;
  }
  struct stat st;
  const uid_t euid = geteuid();
  // Examines the open descriptor, not the path, so the checks apply to the very file that is read
  // below.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_uid != 0 && st.st_uid != euid) ||
      (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    fprintf(stderr,
            "Ticket file key %s refused: it must be a regular file owned by root or uid %u and "
            "not readable or writable by group or others\n",
            path, static_cast<unsigned>(euid));
    close(fd);
    return 22;
  }
  // One byte more than the longest valid text, to see that nothing follows it.
  char text[kHexDigits + 2];
  int len = 0;
  while (len < static_cast<int>(sizeof(text))) {
    const ssize_t n = read(fd, text + len, sizeof(text) - static_cast<size_t>(len));
    // An interrupted read is repeated. Any other error ends the loop like end of file, and a text
    // cut short then fails the length test.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    len += static_cast<int>(n);
  }
  close(fd);
  uint8_t key[CryptoGCM::kKeySize];
  const bool ok = ParseKeyText(text, len, key);
  // Wiped before the result is looked at, so that both outcomes clear the digits.
  SecureWipe(text, sizeof(text));
  if (!ok) {
    SecureWipe(key, sizeof(key));
    fprintf(stderr, "Ticket file key %s must hold 64 hexadecimal digits\n", path);
    return 22;
  }
  // Clears the key *out held before set_key replaces it.
  WipeKey(out);
  out->set_key(key, sizeof(key));
  SecureWipe(key, sizeof(key));
  return 0;
}

}  // namespace qorv::fs
