/*
 * Builds the key files, encrypted tickets and ticket files that tests hand to a gateway.
 * MakeTicket fills a ticket, SealTicket encrypts it under a server key, MakeTicketAndKey pairs the
 * result with the clear user key, and SealTicketFileEntry encrypts that pair again under the
 * wrapping key as Base64. Keys stay raw bytes in strings and turn into hex only in key files. The
 * file functions return 0 or an error number, while SealPayload reports failure as an empty
 * string.
 */
#include "tools/sealer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <crypto++/base64.h>
#include <crypto++/filters.h>

#include "fs/common/security/security.h"

namespace qorv::fs::test {

std::string RandomKey() {
  Key k;
  Security::GenerateRandomKey(&k);
  return k.key();
}

std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  // Unsigned, so that c >> 4 stays within 0 to 15; as a signed char, 0xab would give a negative
  // index.
  for (unsigned char c : bytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 15];
  }
  return hex;
}

// Accepts either letter case. *bytes is set only on success, and an empty hex succeeds with empty
// bytes.
bool FromHex(const std::string& hex, std::string* bytes) {
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return false;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = val(hex[i]);
    const int lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "3f" gives 3 << 4 | 15 = 63.
    out += static_cast<char>(hi << 4 | lo);
  }
  *bytes = out;
  return true;
}

int WriteTextFile(const std::string& path, const std::string& text, int mode) {
  // Removing the old file first lets O_EXCL create a new one, so neither an old mode nor a
  // symbolic link at path carries over. If the removal fails, open reports EEXIST.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  fchmod(fd, static_cast<mode_t>(mode));  // not narrowed by the umask
  const ssize_t n = write(fd, text.data(), text.size());
  // A short write sets no errno, so it becomes EIO. The error is taken before close, which could
  // overwrite errno.
  const int err = (n == static_cast<ssize_t>(text.size())) ? 0 : (n < 0 ? errno : EIO);
  close(fd);
  return err;
}

int WriteKeyFile(const std::string& path, const std::string& key) {
  return WriteTextFile(path, ToHex(key) + "\n", 0600);
}

int ReadKeyFile(const std::string& path, std::string* key) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return errno;
  // Larger than the 65 characters of a key file, so that an overlong file fails the size test
  // instead of being cut to fit.
  char text[80] = {};
  const size_t n = fread(text, 1, sizeof(text) - 1, f);
  fclose(f);
  std::string hex(text, n);
  if (!hex.empty() && hex.back() == '\n') hex.pop_back();
  if (hex.size() != 64 || !FromHex(hex, key)) return 22;
  return 0;
}

int WriteInstallKeyFile(const std::string& installDir, const std::string& key) {
  const std::string conf = installDir + "/conf";
  // An existing conf/ is fine; installDir itself must exist, as mkdir makes one level.
  if (mkdir(conf.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  return WriteKeyFile(conf + "/ticketfile.key", key);
}

std::string SealPayload(const std::string& key, const std::string& plain) {
  Key k;
  k.set_key(key);
  std::string out(static_cast<size_t>(Security::GetEncryptedSize(static_cast<int>(plain.size()))),
                  '\0');
  int len = 0;
  if (Security::Encrypt(&k, reinterpret_cast<const uint8_t*>(plain.data()),
                        static_cast<int>(plain.size()), reinterpret_cast<uint8_t*>(out.data()),
                        static_cast<int>(out.size()), &len) != 0) {
    return std::string();
  }
  // The buffer was sized by GetEncryptedSize beforehand; this keeps just the len bytes Encrypt
  // reported.
  out.resize(static_cast<size_t>(len));
  return out;
}

std::string SealTicket(int keyType, const std::string& serverKey, const Ticket& ticket) {
  std::string desc;
  if (keyType >= 0) {
    TicketDescriptor d;
    d.set_keytype(static_cast<ServerKeyType>(keyType));
    desc = d.SerializeAsString();
  }
  // The length prefix is a single byte, so a descriptor may have at most 255 bytes.
  std::string out(1, static_cast<char>(desc.size()));
  out += desc;
  out += SealPayload(serverKey, ticket.SerializeAsString());
  return out;
}

Ticket MakeTicket(uint32_t uid, const std::string& userKey, uint64_t expiry,
                  const std::vector<uint32_t>& ips) {
  Ticket t;
  t.mutable_usercreds()->set_uid(uid);
  t.mutable_usercreds()->add_gids(uid);
  t.mutable_userkey()->set_key(userKey);
  t.set_expirytime(expiry);
  // Created one day before expiry: 100000 gives 13600. An expiry of 86400 or less gives 0, where
  // the unsigned subtraction would wrap.
  t.set_creationtimesec(expiry > 86400 ? expiry - 86400 : 0);
  for (uint32_t ip : ips) t.add_ips(static_cast<int32_t>(ip));
  return t;
}

TicketAndKey MakeTicketAndKey(int keyType, const std::string& serverKey, const Ticket& ticket) {
  TicketAndKey tk;
  tk.set_encryptedticket(SealTicket(keyType, serverKey, ticket));
  tk.mutable_userkey()->CopyFrom(ticket.userkey());
  tk.mutable_usercreds()->CopyFrom(ticket.usercreds());
  tk.set_expirytime(ticket.expirytime());
  tk.set_creationtimesec(ticket.creationtimesec());
  for (int32_t ip : ticket.ips()) tk.add_ips(ip);
  return tk;
}

std::string SealTicketFileEntry(const std::string& wrapKey, const TicketAndKey& tk) {
  return SealTicketFileBytes(wrapKey, tk.SerializeAsString());
}

std::string SealTicketFileBytes(const std::string& wrapKey, const std::string& plain) {
  const std::string sealed = SealPayload(wrapKey, plain);
  std::string text;
  // The false turns off line breaks, which keeps an entry on one line of the ticket file. The
  // source owns the attached encoder and sink and frees them.
  CryptoPP::StringSource(sealed, true,
                         new CryptoPP::Base64Encoder(new CryptoPP::StringSink(text), false));
  return text;
}

std::string TicketFileText(const std::string& wrapKey,
                           const std::vector<TicketFileEntry>& entries) {
  std::string text;
  for (const TicketFileEntry& e : entries) {
    text += e.cluster + " " + SealTicketFileEntry(wrapKey, e.ticketAndKey) + "\n";
  }
  return text;
}

}  // namespace qorv::fs::test
