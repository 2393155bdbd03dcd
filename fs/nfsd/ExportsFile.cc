// The exports file: one export a line,
//
//   /qorv/<cluster>[/<path inside it>] [/<alias>] [host[(options)] | (options)] ...
//   /qorv [rules]
//
// read into two new lists. Every message about a line names it; a bad line is skipped and the
// rest of the file is still read.
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fs/common/clusterconf/cluster_conf_parser.h"
#include "fs/common/security/security.h"
#include "fs/nfsd/Exports.h"
#include "fs/nfsd/NfsTrace.h"
#include "fs/nfsd/Shareway.h"
#include "fs/rpc/rpc_binding.h"
#include "fs/rpc/rpc_server.h"

namespace qorv::fs {

namespace {

// Turns the exports file and the cluster configuration into two lists of exports ready for
// AddToExports. SetupExports takes one line at a time: it splits it, settles the kind of path, the
// alias and the rules, and lets ParseVESKInfo attach the cluster's nodes and id. A root line then
// also yields one export per cluster, with copies of its hosts and rules. The exports come out
// with no references, while the serial counter and the node-to-id map are shared by all parses and
// outlast them.
constexpr char kRootPath[] = "/qorv";
constexpr char kClusterPrefix[] = "/qorv/";
constexpr char kLocalHost[] = "127.0.0.1";
constexpr char kAnyHost[] = "*";

// Runs on across refreshes, so an old export still held and its successor of the same path have
// different numbers in the log.
uint64_t nextSerial = 1;

struct FileCloser {
  void operator()(FILE* f) const { fclose(f); }
};

std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

Export* NewExport() {
  auto* e = new Export();
  e->expNode_ = static_cast<exportnode*>(calloc(1, sizeof(exportnode)));
  e->serial_ = nextSerial++;
  return e;
}

void SetMountPath(Export* e, const std::string& path) {
  free(e->expNode_->ex_dir);
  e->expNode_->ex_dir = strdup(path.c_str());
}

// Appending keeps the order of the file, on which AddToMounts relies when a later export displaces
// an earlier one.
void AppendTo(Export** head, Export* e) {
  Export** link = head;
  while (*link != nullptr) link = &(*link)->next_;
  *link = e;
}

void AppendRule(Export* e, ExportInfo* rule) {
  ExportInfo** link = &e->expInfo_;
  while (*link != nullptr) link = &(*link)->next;
  *link = rule;
}

void Discard(Export* e) {
  NFSD_TRACE(Info, 0, "Deleting export entry %llx", static_cast<unsigned long long>(e->serial_));
  delete e;
}

// A decimal id of 32 bits (a negative one wraps, as -2 names the usual anonymous id); false
// for anything else, which must never fall back to 0, the superuser.
bool ParseId(const char* text, uint32_t* out) {
  // strtoll sets errno only on failure, so an old value must be cleared first.
  errno = 0;
  char* end = nullptr;
  const long long v = strtoll(text, &end, 10);
  // Accepts -2 as 4294967294 and 4294967295 as itself; 4294967296, an empty text and "12x" are
  // refused.
  if (end == text || *end != '\0' || errno != 0 || v < INT32_MIN || v > UINT32_MAX) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Host list entries of the EXPORT reply: "*" and "127.0.0.1" both list as "127.0.0.1", at the
// front; any other host lists nothing.
void AddHost(exportnode* node, const char* host) {
  if (strcmp(host, kAnyHost) != 0 && strcmp(host, kLocalHost) != 0) {
    NFSD_TRACE(Err, 0, "Error adding the export entry for host %s", host);
    return;
  }
  auto* g = static_cast<groupnode*>(calloc(1, sizeof(groupnode)));
  g->gr_name = strdup(kLocalHost);
  g->gr_next = node->ex_groups;
  node->ex_groups = g;
}

// A rule from a host (null: none given) and an options text ending in ")" (null: none).
// Null when the host is not this host, or when the options cannot be trusted to say what was
// meant (no closing parenthesis, an id that is not a number): a rule that is not made admits
// nobody, so a mistake never widens access.
ExportInfo* ParseOptions(const char* options, const char* host) {
  if (host != nullptr && strcmp(host, kLocalHost) != 0) {
    NFSD_TRACE(Err, 0, "Error parsing export entry for host %s", host);
    return nullptr;
  }
  auto rule = std::make_unique<ExportInfo>();
  rule->ipAddr = kLocalClient;
  rule->mask = 0xFFFFFFFFu;
  if (options == nullptr) return rule.release();
  const size_t n = strlen(options);
  if (n == 0 || options[n - 1] != ')') {
    NFSD_TRACE(Err, 0, "Export options without a closing parenthesis refused: %s", options);
    return nullptr;
  }
  std::string text(options, n - 1);
  size_t pos = 0;
  // For "ro,insecure" pos goes 0, 3, 12 and ends past the length of 11. With <= an empty text
  // takes one turn, in which its empty option is skipped.
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    const std::string opt = text.substr(pos, comma - pos);
    pos = comma + 1;
    if (opt.empty()) continue;
    const char* o = opt.c_str();
    if (strcasecmp(o, "ro") == 0) {
      rule->flags |= ExportReadOnly;
    } else if (strcasecmp(o, "rw") == 0 || strcasecmp(o, "no_root_squash") == 0 ||
               strcasecmp(o, "secure") == 0) {
      // The defaults; flags accumulate, so "rw" does not undo an earlier "ro".
    } else if (strcasecmp(o, "root_squash") == 0) {
      rule->flags |= ExportRootSquash;
    } else if (strcasecmp(o, "all_squash") == 0) {
      rule->flags |= ExportAllSquash;
    } else if (strcasecmp(o, "insecure") == 0) {
      rule->flags |= ExportInsecure;
    } else if (strstr(o, "anonuid=") != nullptr || strstr(o, "anongid=") != nullptr) {
      const bool isUid = strstr(o, "anonuid=") != nullptr;
      uint32_t id = 0;
      if (!ParseId(strchr(o, '=') + 1, &id)) {
        NFSD_TRACE(Err, 0, "Export option %s refused: not a number", o);
        return nullptr;
      }
      (isUid ? rule->id_uid : rule->id_gid) = id;
    } else {
      NFSD_TRACE(Err, 0, "Unknown option: %s", o);
    }
  }
  return rule.release();
}

// The rule tokens of a line, in order: "host(options)", "(options)" (host "*") or "host".
void ParseRules(Export* e, const std::vector<std::string>& tokens, size_t first) {
  bool any = false;
  for (size_t i = first; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    const size_t paren = t.find('(');
    const std::string host = paren == std::string::npos ? t : (paren == 0 ? kAnyHost : t.substr(0, paren));
    // The closing parenthesis stays in the options, so that ParseOptions can tell a complete list
    // from one cut short.
    const std::string options = paren == std::string::npos ? std::string() : t.substr(paren + 1);
    AddHost(e->expNode_, host.c_str());
    ExportInfo* rule =
        ParseOptions(paren == std::string::npos ? nullptr : options.c_str(), host.c_str());
    if (rule != nullptr) AppendRule(e, rule);
    // Set even when the rule was refused: a line whose rules are all bad must not fall through to
    // the read-write default below.
    any = true;
  }
  if (!any) {
    // No rule given: this host, read-write.
    AddHost(e->expNode_, kAnyHost);
    // The null host skips the host test and the text ends in ")", so ParseOptions does return a
    // rule here.
    AppendRule(e, ParseOptions("rw)", nullptr));
  }
}

// Copies of the root line's host list (same order) and rules.
void CopyHostsAndRules(const Export* from, Export* to) {
  groupnode** link = &to->expNode_->ex_groups;
  for (const groupnode* g = from->expNode_->ex_groups; g != nullptr; g = g->gr_next) {
    auto* c = static_cast<groupnode*>(calloc(1, sizeof(groupnode)));
    c->gr_name = strdup(g->gr_name);
    *link = c;
    link = &c->gr_next;
  }
  for (const ExportInfo* r = from->expInfo_; r != nullptr; r = r->next) {
    auto* c = new ExportInfo(*r);
    // The copied next still points into the root's rules. Left there, both exports would own the
    // same rules and free them twice.
    c->next = nullptr;
    AppendRule(to, c);
  }
}

void LogNodes(const Export* e) {
  std::string text;
  const VESKHolder* h = e->cHolder_;
  for (int i = 0; i < h->wIndex_; ++i) {
    const VESKInfo& v = h->veskInfos_[i];
    const uint32_t ip = v.numIps > 0 ? v.hostIPs[0] : 0;
    char node[32];
    snprintf(node, sizeof node, "%u.%u.%u.%u:%u ", ip >> 24, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF,
             ip & 0xFF, static_cast<unsigned>(v.port));
    text += node;
  }
  NFSD_LOG(Info, "VESK info: %s", text.c_str());
}

// One export per cluster of the cluster file, under the root line's mount path.
void MakeClusterExports(const Export* root, ClusterConfParser* clusters, ExpWrapper* out) {
  clusters->FindEntry(nullptr);  // rewinds
  for (ClusterConfEntry* entry = clusters->GetNextEntry(); entry != nullptr;
       entry = clusters->GetNextEntry()) {
    // The mount path serves as key text too: cluster alpha under "/qorv" gets "/qorv/alpha" and so
    // the same id as a plain line for that path, which it then displaces in AddToMounts.
    const std::string path = std::string(root->MountPath()) + "/" + entry->name_;
    Export* ce = NewExport();
    ce->hash_ = entry->hash_;
    SetMountPath(ce, path);
    NFSD_TRACE(Info, 0, "Allocating export entry %llx", static_cast<unsigned long long>(ce->serial_));
    if (ParseVESKInfo(entry, path.c_str(), ce, entry->name_) == 0) {
      Discard(ce);
      continue;
    }
    CopyHostsAndRules(root, ce);
    AppendTo(&out->qorvClusters, ce);
  }
}

// Reads the next line without its "\n" (and "\r"); false at the end of the file.
bool ReadLine(FILE* f, std::string* line) {
  line->clear();
  char buf[8192];
  bool any = false;
  // A line longer than buf is put together from several reads, so SetupExports sees its full
  // length and its tail is not taken for a line of its own. A last line without a newline is still
  // returned.
  while (fgets(buf, sizeof buf, f) != nullptr) {
    any = true;
    *line += buf;
    if (!line->empty() && line->back() == '\n') break;
  }
  if (!any) return false;
  if (!line->empty() && line->back() == '\n') line->pop_back();
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

}  // namespace

// "//qorv///a/" becomes "/qorv/a"; the length test keeps a lone "/".
std::string CopyAndSqueeze(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    if (ch == '/' && !out.empty() && out.back() == '/') continue;
    out += ch;
  }
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// "ab" gives 97 * 31 + 98 = 3105. The sum wraps in 32 bits, so the upper half of the result is
// zero, and a byte of 0xE9 counts as -23.
uint64_t ExportLineHash(const std::string& line) {
  uint32_t h = 0;
  for (char ch : line) h = h * 31 + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(ch)));
  return h;
}

int ParseVESKInfo(const ClusterConfEntry* entry, const char* keyText, Export* e,
                  const char* clusterName) {
  if (entry == nullptr) return 0;
  const int nodes = static_cast<int>(entry->vec_->size());
  // Returns before the export or the address map is touched, so the caller can simply discard the
  // export.
  if (nodes == 0) return 0;
  auto* h = new VESKHolder();
  h->clusterID_ = ExportIdOf(keyText);
  h->name_ = strdup(clusterName);
  h->numAllocd_ = nodes;
  h->veskInfos_ = new VESKInfo[static_cast<size_t>(nodes)];
  const bool secure = Security::GetSecurityInstance()->IsSecurityEnabled(clusterName);
  h->isSecurityOn_ = secure;
  h->isDataSeurityOn_ = secure;
  h->hasServerTicket_ = !secure;
  delete e->cHolder_;
  e->cHolder_ = h;
  if (veskIpToClusterID_ == nullptr) {
    veskIpToClusterID_ = IpMap::Create(VESKTabSize, {}, {});
  }
  const int iid = GlobalDispatch::GetMyInstanceId();
  const uint16_t listenPort = ListenPort[iid][0].load(std::memory_order_relaxed);
  for (const VESKHost* node : *entry->vec_) {
    // hostIPs has room for 16 addresses, so a node with 20 is recorded with its first 16 and the
    // memcpy below stays inside the array.
    const int n = node->numIps_ < kMaxNodeIps ? node->numIps_ : kMaxNodeIps;
    const auto port = static_cast<uint16_t>(node->port_);
    RpcBinding* b = RpcBinding::GetBindingTo(n, node->ips_, port, listenPort, 0, false,
                                             clusterName, Shareway::GetKeyTypeForVeskBinding(),
                                             false, false, 0, 0, 0);
    // The address fills the upper half and the port the lower: 0x7F000001 and port 2048 make
    // 0x7F00000100000800. GetClusterIDs expects keys of this form.
    const uint64_t key = uint64_t{b->LowestPeerIp()} << 32 | port;
    ExportIdList* list = veskIpToClusterID_->Lookup(key);
    if (list == nullptr) {
      list = new ExportIdList();
      veskIpToClusterID_->Insert(key, list);
    }
    // The map outlives a refresh, so the same id comes by again with every parse; without this
    // test the list would grow each time.
    if (std::find(list->ids.begin(), list->ids.end(), h->clusterID_) == list->ids.end()) {
      list->ids.push_back(h->clusterID_);
    }
    VESKInfo& v = h->veskInfos_[h->wIndex_++];
    memcpy(v.hostIPs, node->ips_, static_cast<size_t>(n) * sizeof(uint32_t));
    v.numIps = static_cast<uint16_t>(n);
    v.port = port;
    v.clusterID = h->clusterID_;
  }
  return nodes;
}

// The count includes lines discarded later: one good line and one that does not start with /qorv
// return 3, while an over-long first path is refused before it counts.
int SetupExports(const char* path, ExpWrapper* out) {
  *out = ExpWrapper{};
  std::unique_ptr<FILE, FileCloser> f(fopen(path, "r"));
  if (f == nullptr) {
    NFSD_TRACE(Err, 0, "Error opening exports file: %s, %s", path, strerror(errno));
    return 0;
  }
  ClusterConfParser clusters(nullptr);
  int made = 0;
  std::string line;
  while (ReadLine(f.get(), &line)) {
    // Only a "#" in the first column makes a comment; after a blank it is taken as a path and
    // refused as invalid.
    if (!line.empty() && line[0] == '#') continue;
    if (line.size() > kMaxExportLine) {
      NFSD_TRACE(Err, 0, "Error: Path too long: %s", line.substr(0, kMaxExportLine + 1).c_str());
      continue;
    }
    if (line.empty()) continue;
    const uint64_t hash = ExportLineHash(line);
    NFSD_LOG(Info, "Export info: %s", line.c_str());
    const std::vector<std::string> tokens = Tokens(line);
    if (tokens.empty()) {
      NFSD_TRACE(Err, 0, "[Missing path] skipping invalid line: %s", line.c_str());
      continue;
    }
    if (tokens[0].size() > kMaxExportPath) {
      NFSD_TRACE(Err, 0, "[Export path too long] skipping invalid line: %s", line.c_str());
      continue;
    }
    Export* e = NewExport();
    ++made;
    e->hash_ = hash;
    NFSD_TRACE(Info, 0, "Allocating export entry %llx", static_cast<unsigned long long>(e->serial_));
    const std::string squeezed = CopyAndSqueeze(tokens[0]);
    SetMountPath(e, squeezed);

    // The kind of path: the root, a cluster (named in its second component) or invalid.
    ClusterConfEntry* entry = nullptr;
    std::string clusterName;
    if (strcasecmp(squeezed.c_str(), kRootPath) == 0) {
      e->isRoot_ = true;
      if (const char* name = clusters.GetDefaultClusterName()) clusterName = name;
      // The root line uses the default cluster's nodes. Without such a cluster entry stays null,
      // ParseVESKInfo returns 0 and the line is dropped before any per-cluster export is made.
      if (!clusterName.empty()) entry = clusters.FindEntry(clusterName.c_str());
    } else if (squeezed.compare(0, strlen(kClusterPrefix), kClusterPrefix) == 0) {
      const size_t start = strlen(kClusterPrefix);
      // For "/qorv/alpha/home" start is 6 and slash 11: the cluster is "alpha" and pathToWalk_
      // "/home". For "/qorv/alpha" no slash is found, substr takes the rest and pathToWalk_ stays
      // null.
      const size_t slash = squeezed.find('/', start);
      const std::string component = squeezed.substr(start, slash - start);
      entry = clusters.FindEntry(component.c_str());
      if (entry != nullptr) {
        clusterName = entry->name_;
        if (slash != std::string::npos) e->pathToWalk_ = strdup(squeezed.c_str() + slash);
      }
    }
    const bool valid = e->isRoot_ || entry != nullptr;

    size_t next = 1;
    if (next < tokens.size() && tokens[next][0] == '/') {
      if (tokens[next].size() > kMaxExportPath) {
        NFSD_TRACE(Err, 0,
                   "SetTheMountPath: [Export path too long] skipping invalid mount point: %s",
                   tokens[next].c_str());
        NFSD_TRACE(Err, 0, "ParseExportOptions returned false skipping invalid line: %s",
                   line.c_str());
        Discard(e);
        continue;
      }
      SetMountPath(e, CopyAndSqueeze(tokens[next]));
      ++next;
    }
    ParseRules(e, tokens, next);

    if (!valid) {
      NFSD_TRACE(Err, 0, "Syntax error: Not starting with /qorv. skipping invalid line: %s",
                 tokens[0].c_str());
      Discard(e);
      continue;
    }
    // The key text: the mount path, and the real path behind an alias.
    std::string key = e->MountPath();
    // Alias "/home" for "/qorv/alpha" gives the key "/home/qorv/alpha", so pointing the alias at
    // another path changes the text the id is made from.
    if (key != squeezed) key += squeezed;
    if (ParseVESKInfo(entry, key.c_str(), e, clusterName.c_str()) == 0) {
      Discard(e);
      continue;
    }
    LogNodes(e);
    if (e->isRoot_) {
      // Only the first root line makes per-cluster exports; a later one is still appended as a
      // line export. This comes after ParseRules because the root's rules are copied.
      if (out->qorvClusters != nullptr) {
        NFSD_LOG(Info, "Duplicate %s entry: ignored", kRootPath);
      } else {
        MakeClusterExports(e, &clusters, out);
      }
    }
    AppendTo(&out->expHead, e);
  }
  return 1 + made;
}

}  // namespace qorv::fs
