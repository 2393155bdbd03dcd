// qorv_sim_cluster: the simulated cluster as a program of its own, for the demo and for tests
// that keep the peers in another process.
//
//   qorv_sim_cluster --dir DIR [--fixed-ports] [--file-servers N] [--ldb-nodes N]
//                    [--no-gateway] [--file NAME=TEXT]... [--dir-of NAME=COUNT]...
//                    [--data-file NAME=BYTES]... [--read-form raw|plain|lzf|lz4|zlib|encrypted]
//                    [--data-layout plain|lzf|lz4|zlib|encrypted] [--server-key HEX64]
//                    [--purged-data plain|lzf|lz4|zlib]
//
// Once every peer listens it writes DIR/clusters.conf (the cluster's line of the cluster
// configuration file), DIR/peers (one "name address:port" line per peer) and DIR/root (the fid
// of the cluster's root directory, "cid.cinum.uniq"), then DIR/ready.
// Faults are read from DIR/faults.txt, one rule a line (see ParseFault), at the start and on
// SIGHUP, replacing the table. SIGUSR1 writes the request record to DIR/record.txt; SIGTERM or
// SIGINT writes it too, stops every peer and exits 0. --file puts a file of that name and text
// in the cluster's root directory; --dir-of a directory of that name holding COUNT empty files
// "f0000", "f0001" ... (listing benchmarks); --data-file a file of that many bytes of text
// that compresses (for benchmarks), whose fid goes to DIR/fid.NAME. --read-form sets how every
// read is answered: raw bytes, checksummed plain blocks (the default), compressed blocks or
// encrypted plain blocks. --data-layout sets how the data files are written to: plain (the
// default), compressed with that compressor, or with the data encrypted on the wire (which
// needs a secure cluster: --server-key, the 32-byte key that seals the tickets the peers take).
// --purged-data puts the data files in a volume with a tier ("tier" in the root directory)
// and moves every cluster of theirs to the tier at start-up, stored plain or compressed with
// that compressor (tiered-read benchmarks).
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sim/sim_blocks.h"
#include "sim/sim_cluster.h"
#include "tools/hex.h"

namespace {

using qorv::fs::sim::Dotted;
using qorv::fs::sim::Fault;
using qorv::fs::sim::SimCluster;
using qorv::fs::sim::SimOptions;

int Usage(const char* me) {
  fprintf(stderr,
          "usage: %s --dir DIR [--fixed-ports] [--file-servers N] [--ldb-nodes N] "
          "[--no-gateway] [--file NAME=TEXT]... [--dir-of NAME=COUNT]... "
          "[--data-file NAME=BYTES]... [--read-form raw|plain|lzf|lz4|zlib|encrypted] "
          "[--data-layout plain|lzf|lz4|zlib|encrypted] [--server-key HEX64] "
          "[--purged-data plain|lzf|lz4|zlib]\n",
          me);
  return 2;
}

bool WriteFile(const std::string& path, const std::string& text) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp);
    out << text;
    if (!out) return false;
  }
  return rename(tmp.c_str(), path.c_str()) == 0;
}

// Replaces the fault table with the rules of the file; a bad line is reported and skipped.
void LoadFaults(SimCluster& cluster, const std::string& path) {
  cluster.Faults().Clear();
  std::ifstream in(path);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    Fault f;
    std::string error;
    if (!qorv::fs::sim::ParseFault(line, &f, &error)) {
      fprintf(stderr, "qorv_sim_cluster: %s: %s: %s\n", path.c_str(), line.c_str(),
              error.c_str());
      continue;
    }
    cluster.Faults().Add(f);
    ++n;
  }
  fprintf(stderr, "qorv_sim_cluster: %d fault rules from %s\n", n, path.c_str());
}

// Lines of text that carry their own offset: every 8 KiB block compresses and differs.
std::string DataBytes(size_t n) {
  std::string s;
  s.reserve(n + 64);
  char line[64];
  while (s.size() < n) {
    snprintf(line, sizeof line, "%012zu the simulated cluster's benchmark data\n", s.size());
    s += line;
  }
  s.resize(n);
  return s;
}

// The compression type a compressor's name stands for ("lzf" 1, "lz4" 2, "zlib" 3), or -1.
int CompressorOf(const std::string& name) {
  static const char* const kNames[] = {"lzf", "lz4", "zlib"};
  for (int i = 0; i < 3; ++i) {
    if (name == kNames[i]) return i + 1;
  }
  return -1;
}

bool ParseReadForm(const std::string& name, qorv::fs::sim::ReadForm* f) {
  *f = qorv::fs::sim::ReadForm{};
  if (name == "raw") {
    f->blockInfo = false;
  } else if (CompressorOf(name) > 0) {
    f->compressor = CompressorOf(name);
  } else if (name == "encrypted") {
    f->encrypt = true;
  } else if (name != "plain") {
    return false;
  }
  return true;
}

// The layout a data file is written in: its compressor, or its data encrypted on the wire.
struct DataLayout {
  bool compress = false;
  uint32_t compressorType = 0;
  bool wireSecurity = false;
};

bool ParseDataLayout(const std::string& name, DataLayout* l) {
  *l = DataLayout{};
  if (CompressorOf(name) > 0) {
    l->compress = true;
    l->compressorType = static_cast<uint32_t>(CompressorOf(name));
  } else if (name == "encrypted") {
    l->wireSecurity = true;
  } else if (name != "plain") {
    return false;
  }
  return true;
}

// How a purged data file's clusters are stored: plain (-1) or compressed with that type.
bool ParsePurgedData(const std::string& name, int* compressor) {
  if (name == "plain") {
    *compressor = -1;
  } else if (CompressorOf(name) > 0) {
    *compressor = CompressorOf(name);
  } else {
    return false;
  }
  return true;
}

bool ParseKey(const std::string& hex, std::string* key) {
  if (hex.size() != 64 || hex.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return false;
  }
  const qorv::fs::test::Bytes b = qorv::fs::test::HexBytes(hex);
  key->assign(b.begin(), b.end());
  return true;
}

// Moves every cluster of a file of size bytes to the tier, chunk by chunk.
bool PurgeAll(SimCluster& cluster, const qorv::fs::sim::Fid& f, uint64_t size, int compressor) {
  uint64_t chunkSize = 0;
  {
    std::lock_guard<std::mutex> l(cluster.model().mu);
    chunkSize = cluster.model().Find(f)->chunkSize;
  }
  if (chunkSize == 0) chunkSize = size;  // one chunk
  qorv::fs::sim::PurgeOptions o;
  o.compressor = compressor;
  const uint64_t unit = qorv::fs::sim::kClusterSize;
  for (uint64_t k = 0; k * chunkSize < size; ++k) {
    const uint64_t bytes = std::min(chunkSize, size - k * chunkSize);
    const int count = static_cast<int>((bytes + unit - 1) / unit);
    if (cluster.Purge(f, k, 0, count, o) != count) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  SimOptions options;
  std::string dir;
  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::pair<std::string, int>> dirs;
  std::vector<std::pair<std::string, size_t>> dataFiles;
  qorv::fs::sim::ReadForm form;
  DataLayout layout;
  std::optional<int> purgedCompressor;  // set: the data files live in the tier
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--dir" && hasValue) {
      dir = argv[++i];
    } else if (a == "--fixed-ports") {
      options.fixedPorts = true;
    } else if (a == "--file-servers" && hasValue) {
      options.fileServers = atoi(argv[++i]);
    } else if (a == "--ldb-nodes" && hasValue) {
      options.locationDbNodes = atoi(argv[++i]);
    } else if (a == "--no-gateway") {
      options.tierGateway = false;
    } else if (a == "--file" && hasValue) {
      const std::string spec = argv[++i];
      const size_t eq = spec.find('=');
      if (eq == std::string::npos || eq == 0 || spec.find('/') < eq) return Usage(argv[0]);
      files.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
    } else if (a == "--dir-of" && hasValue) {
      const std::string spec = argv[++i];
      const size_t eq = spec.find('=');
      if (eq == std::string::npos || eq == 0 || spec.find('/') < eq) return Usage(argv[0]);
      dirs.emplace_back(spec.substr(0, eq), atoi(spec.c_str() + eq + 1));
    } else if (a == "--data-file" && hasValue) {
      const std::string spec = argv[++i];
      const size_t eq = spec.find('=');
      if (eq == std::string::npos || eq == 0 || spec.find('/') < eq) return Usage(argv[0]);
      dataFiles.emplace_back(spec.substr(0, eq), strtoull(spec.c_str() + eq + 1, nullptr, 10));
    } else if (a == "--read-form" && hasValue) {
      if (!ParseReadForm(argv[++i], &form)) return Usage(argv[0]);
    } else if (a == "--data-layout" && hasValue) {
      if (!ParseDataLayout(argv[++i], &layout)) return Usage(argv[0]);
    } else if (a == "--purged-data" && hasValue) {
      int c = -1;
      if (!ParsePurgedData(argv[++i], &c)) return Usage(argv[0]);
      purgedCompressor = c;
    } else if (a == "--server-key" && hasValue) {
      if (!ParseKey(argv[++i], &options.serverKey)) return Usage(argv[0]);
    } else {
      return Usage(argv[0]);
    }
  }
  if (dir.empty() || options.fileServers < 1 || options.locationDbNodes < 1) {
    return Usage(argv[0]);
  }

  // Signals are taken by the main loop alone: every peer thread inherits the blocked mask.
  sigset_t wanted;
  sigemptyset(&wanted);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&wanted, s);
  pthread_sigmask(SIG_BLOCK, &wanted, nullptr);
  signal(SIGPIPE, SIG_IGN);

  SimCluster cluster(options);
  std::string error;
  if (!cluster.Start(&error)) {
    fprintf(stderr, "qorv_sim_cluster: %s\n", error.c_str());
    return 1;
  }
  for (const auto& [name, text] : files) cluster.MakeFile(cluster.RootFid(), name, text);
  for (const auto& [name, count] : dirs) {
    const qorv::fs::sim::Fid d = cluster.MakeDir(cluster.RootFid(), name, 0777);
    for (int k = 0; k < count; ++k) {
      char file[16];
      snprintf(file, sizeof file, "f%04d", k);
      cluster.MakeFile(d, file, "");
    }
  }
  cluster.SetReadForm(form);
  const qorv::fs::sim::Fid dataDir =
      purgedCompressor ? cluster.AddVolume("tier", cluster.RootFid(), "tier", true)
                       : cluster.RootFid();
  for (const auto& [name, bytes] : dataFiles) {
    const qorv::fs::sim::Fid f = cluster.MakeFile(dataDir, name, DataBytes(bytes), 0644);
    if (purgedCompressor && !PurgeAll(cluster, f, bytes, *purgedCompressor)) {
      fprintf(stderr, "qorv_sim_cluster: cannot move %s to the tier\n", name.c_str());
      return 1;
    }
    {
      std::lock_guard<std::mutex> l(cluster.model().mu);
      qorv::fs::sim::Inode* n = cluster.model().Find(f);
      n->canCompress = layout.compress;
      n->compressorType = layout.compressorType;
      n->wireSecurity = layout.wireSecurity;
    }
    const std::string text = std::to_string(f.cid) + "." + std::to_string(f.cinum) + "." +
                             std::to_string(f.uniq) + "\n";
    if (!WriteFile(dir + "/fid." + name, text)) {
      fprintf(stderr, "qorv_sim_cluster: cannot write to %s: %s\n", dir.c_str(), strerror(errno));
      return 1;
    }
  }
  const std::string faults = dir + "/faults.txt";
  LoadFaults(cluster, faults);

  std::ostringstream peers;
  for (qorv::fs::sim::Peer* p : cluster.Peers()) {
    peers << p->Name() << " " << Dotted(p->Ip()) << ":" << p->Port() << "\n";
  }
  const qorv::fs::sim::Fid root = cluster.RootFid();
  const std::string rootText = std::to_string(root.cid) + "." + std::to_string(root.cinum) + "." +
                               std::to_string(root.uniq) + "\n";
  if (!WriteFile(dir + "/clusters.conf", cluster.ClusterConfLine()) ||
      !WriteFile(dir + "/peers", peers.str()) || !WriteFile(dir + "/root", rootText) ||
      !WriteFile(dir + "/ready", "ready\n")) {
    fprintf(stderr, "qorv_sim_cluster: cannot write to %s: %s\n", dir.c_str(), strerror(errno));
    return 1;
  }
  fprintf(stderr, "qorv_sim_cluster: serving %s", cluster.ClusterConfLine().c_str());

  for (;;) {
    int sig = 0;
    if (sigwait(&wanted, &sig) != 0) continue;
    if (sig == SIGHUP) {
      LoadFaults(cluster, faults);
      continue;
    }
    WriteFile(dir + "/record.txt", cluster.Record().Text());
    if (sig == SIGUSR1) continue;
    cluster.Stop();
    fprintf(stderr, "qorv_sim_cluster: stopped\n");
    return 0;
  }
}
