#pragma once
// Test-only sealing: writes what outside tools write for a secure cluster (the ticket-file
// wrapping key, encrypted tickets, ticket files), with the gateway's own cipher.
#include <string>
#include <vector>

#include "fs/proto/security.pb.h"

namespace qorv::fs::test {

// 32 random key bytes.
std::string RandomKey();
std::string ToHex(const std::string& bytes);
// False unless hex is an even number of hexadecimal digits.
bool FromHex(const std::string& hex, std::string* bytes);

// Writes a wrapping key file: 64 hexadecimal digits and a newline, mode 0600. 0 or errno.
int WriteKeyFile(const std::string& path, const std::string& key);
// Reads a key file written by WriteKeyFile. 0, or 22 when it does not hold 64 digits.
int ReadKeyFile(const std::string& path, std::string* key);
// Writes <installDir>/conf/ticketfile.key, creating conf/ when missing. 0 or errno.
int WriteInstallKeyFile(const std::string& installDir, const std::string& key);
// Writes text to path with the given mode (replacing the file). 0 or errno.
int WriteTextFile(const std::string& path, const std::string& text, int mode = 0600);

// IV | ciphertext | tag of plain under key (the running IV of the calling thread).
std::string SealPayload(const std::string& key, const std::string& plain);
// An encrypted ticket: n | TicketDescriptor{keytype} | SealPayload(serverKey, ticket).
// keyType < 0 writes an empty descriptor (n = 0), which reads as VeskKey.
std::string SealTicket(int keyType, const std::string& serverKey, const Ticket& ticket);
// A ticket for uid with userKey, expiring at expiry (seconds), valid from the given addresses.
Ticket MakeTicket(uint32_t uid, const std::string& userKey, uint64_t expiry,
                  const std::vector<uint32_t>& ips = {});
// What a ticket file carries for one cluster: the sealed ticket and the user's copy of it.
TicketAndKey MakeTicketAndKey(int keyType, const std::string& serverKey, const Ticket& ticket);
// The Base64 text of one ticket-file entry sealed under wrapKey.
std::string SealTicketFileEntry(const std::string& wrapKey, const TicketAndKey& tk);
// The same for any plaintext (to build entries that are not a TicketAndKey).
std::string SealTicketFileBytes(const std::string& wrapKey, const std::string& plain);

struct TicketFileEntry {
  std::string cluster;
  TicketAndKey ticketAndKey;
};
// One "<cluster> <sealed entry>" line per entry.
std::string TicketFileText(const std::string& wrapKey, const std::vector<TicketFileEntry>& entries);

}  // namespace qorv::fs::test
