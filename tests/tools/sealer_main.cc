// qorv_sealer: writes the files a secure cluster hands the gateway, for tests.
//
//   qorv_sealer keyfile PATH [HEX64]
//       Writes the ticket-file wrapping key (64 hex digits and a newline, mode 0600) to PATH;
//       a random key when HEX64 is not given. Prints the key in hex.
//
//   qorv_sealer ticketfile --keyfile PATH --out PATH ENTRY...
//       Writes a ticket file (mode 0600) with one line per ENTRY, each sealed under the key in
//       --keyfile (a file written by "keyfile"). An ENTRY starts with --cluster and takes the
//       options that follow it:
//         --cluster NAME     the cluster the entry is for
//         --type N           key type named by the ticket (0 VeskKey, 1 ServerKey (default),
//                            2 VobdUtilKey, 3 ClusterKey; 4 names no key, to test refusal)
//         --serverkey HEX64  key the ticket is encrypted with (default: the user key, which
//                            is what a client-mode gateway decrypts tickets with)
//         --userkey HEX64    the ticket's user key (default: random)
//         --uid N            user id of the ticket (default 0)
//         --expiry SECONDS   expiry, seconds since the epoch (default: now + 86400)
//         --ttl SECONDS      expiry as now + SECONDS
//         --ip A.B.C.D       an address the ticket is valid from (repeatable; none: any)
//       Prints one line per entry: "<cluster> <type> <userkey hex> <serverkey hex>".
//
//   qorv_sealer ticket [ENTRY options without --cluster]
//       Prints one encrypted ticket in hex (n | descriptor | IV | ciphertext | tag).
//
// Exit status 0 on success, 2 on a usage error, 1 when a file cannot be written.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "tools/sealer.h"

namespace {

using namespace qorv::fs;
using namespace qorv::fs::test;

struct EntrySpec {
  std::string cluster;
  int type = ServerKey;
  std::string serverKey;
  std::string userKey;
  uint32_t uid = 0;
  uint64_t expiry = 0;
  std::vector<uint32_t> ips;
};

int Usage(const char* why) {
  fprintf(stderr, "qorv_sealer: %s (see the comment at the top of sealer_main.cc)\n", why);
  return 2;
}

bool ParseKeyArg(const char* hex, std::string* key) {
  return FromHex(hex, key) && key->size() == 32;
}

// Reads one entry option at argv[*i]; false on an unknown or malformed one.
bool ParseEntryOption(int argc, char** argv, int* i, EntrySpec* e) {
  const std::string opt = argv[*i];
  if (*i + 1 >= argc) return false;
  const char* val = argv[++*i];
  if (opt == "--type") {
    e->type = atoi(val);
    return e->type >= 0 && e->type <= 4;
  }
  if (opt == "--serverkey") return ParseKeyArg(val, &e->serverKey);
  if (opt == "--userkey") return ParseKeyArg(val, &e->userKey);
  if (opt == "--uid") {
    e->uid = static_cast<uint32_t>(strtoul(val, nullptr, 10));
    return true;
  }
  if (opt == "--expiry") {
    e->expiry = strtoull(val, nullptr, 10);
    return true;
  }
  if (opt == "--ttl") {
    e->expiry = static_cast<uint64_t>(time(nullptr)) + strtoull(val, nullptr, 10);
    return true;
  }
  if (opt == "--ip") {
    struct in_addr a;
    if (inet_pton(AF_INET, val, &a) != 1) return false;
    e->ips.push_back(ntohl(a.s_addr));
    return true;
  }
  return false;
}

TicketAndKey Build(EntrySpec* e) {
  if (e->userKey.empty()) e->userKey = RandomKey();
  if (e->serverKey.empty()) e->serverKey = e->userKey;
  if (e->expiry == 0) e->expiry = static_cast<uint64_t>(time(nullptr)) + 86400;
  return MakeTicketAndKey(e->type, e->serverKey, MakeTicket(e->uid, e->userKey, e->expiry, e->ips));
}

int KeyFile(int argc, char** argv) {
  if (argc < 3 || argc > 4) return Usage("keyfile PATH [HEX64]");
  std::string key;
  if (argc == 4) {
    if (!ParseKeyArg(argv[3], &key)) return Usage("the key must be 64 hex digits");
  } else {
    key = RandomKey();
  }
  if (int err = WriteKeyFile(argv[2], key); err != 0) {
    fprintf(stderr, "qorv_sealer: cannot write %s: %s\n", argv[2], strerror(err));
    return 1;
  }
  printf("%s\n", ToHex(key).c_str());
  return 0;
}

int TicketFile(int argc, char** argv) {
  std::string keyFile, out;
  std::vector<EntrySpec> entries;
  for (int i = 2; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--keyfile" && i + 1 < argc) {
      keyFile = argv[++i];
    } else if (opt == "--out" && i + 1 < argc) {
      out = argv[++i];
    } else if (opt == "--cluster" && i + 1 < argc) {
      entries.emplace_back();
      entries.back().cluster = argv[++i];
    } else if (entries.empty() || !ParseEntryOption(argc, argv, &i, &entries.back())) {
      return Usage(("bad option " + opt).c_str());
    }
  }
  if (keyFile.empty() || out.empty() || entries.empty()) {
    return Usage("ticketfile needs --keyfile, --out and at least one --cluster");
  }
  std::string wrapKey;
  if (ReadKeyFile(keyFile, &wrapKey) != 0) return Usage("cannot read the --keyfile");
  std::vector<TicketFileEntry> lines;
  for (EntrySpec& e : entries) lines.push_back({e.cluster, Build(&e)});
  if (int err = WriteTextFile(out, TicketFileText(wrapKey, lines)); err != 0) {
    fprintf(stderr, "qorv_sealer: cannot write %s: %s\n", out.c_str(), strerror(err));
    return 1;
  }
  for (const EntrySpec& e : entries) {
    printf("%s %d %s %s\n", e.cluster.c_str(), e.type, ToHex(e.userKey).c_str(),
           ToHex(e.serverKey).c_str());
  }
  return 0;
}

int OneTicket(int argc, char** argv) {
  EntrySpec e;
  for (int i = 2; i < argc; ++i) {
    if (!ParseEntryOption(argc, argv, &i, &e)) return Usage("bad ticket option");
  }
  printf("%s\n", ToHex(Build(&e).encryptedticket()).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("missing command");
  const std::string cmd = argv[1];
  if (cmd == "keyfile") return KeyFile(argc, argv);
  if (cmd == "ticketfile") return TicketFile(argc, argv);
  if (cmd == "ticket") return OneTicket(argc, argv);
  return Usage("unknown command");
}
