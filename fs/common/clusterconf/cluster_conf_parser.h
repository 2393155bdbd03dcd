// Reader of the cluster configuration file: one line per cluster with its name, its
// location-database nodes and its security options ('key=value' tokens).
//
//   # comment
//   my.cluster secure=true node1:7222 10.0.0.1;10.0.0.2:5181 nodeA,10.1.1.1
//
// Tokens are separated by spaces (a tab belongs to its token). A node token lists up
// to 16 addresses separated by ';', each "address[:port]" or "name,address[:port]",
// where an address is dotted IPv4 or a host name (resolved to its first IPv4
// address). One port serves the whole node (default 7222). A line counts when it
// names at least one node; every line must end with a newline ("\r\n" is accepted).
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdio>
#include <vector>

namespace qorv::fs {

class QorvClusterOptions;

// One location-database node.
struct VESKHost {
  static const int MaxIps = 16;
  const char* host_;  // the node's name as written (points into the line buffer) or null
  uint32_t ips_[MaxIps];  // host byte order, file order, unresolved addresses left out
  int numIps_;
  int port_;
};

// One valid cluster line. Valid until the next GetNextEntry, GetDefaultClusterName
// or FindEntry on the same parser, or until the parser is destroyed.
struct ClusterConfEntry {
  const char* name_;  // points into the line buffer
  const std::vector<VESKHost*>* vec_;  // the line's nodes in file order
  uint64_t hash_;  // h = h * 31 + c over the line's bytes as signed chars, in 32 bits
};

// Reads one cluster file on the thread that made it.
class ClusterConfParser {
 public:
  static const int MaxVESKHosts = 128;
  static const int kBufSizeInline = 4096;
  static const int kBufSizeMax = 32768;  // the longest line is 32764 bytes with its newline
  static const int DefaultPort = 7222;

  // Opens `path`, or "$QORV_HOME/conf/qorv-clusters.conf" (QORV_HOME defaults to
  // "/opt/qorv") when it is null. A file that cannot be opened or measured leaves
  // the parser empty, with a message on standard output. Option tokens go to
  // `options`, or to the process's store (the Security object) when it is null.
  explicit ClusterConfParser(const char* path, QorvClusterOptions* options = nullptr);
  ~ClusterConfParser();
  ClusterConfParser(const ClusterConfParser&) = delete;
  ClusterConfParser& operator=(const ClusterConfParser&) = delete;

  // The next valid line from the current position, or null at the end (or after a
  // line too long for the largest buffer, until the next rewind).
  ClusterConfEntry* GetNextEntry();
  // Rewinds and returns the name of the first valid line, or null.
  const char* GetDefaultClusterName();
  // Rewinds and returns the first valid line whose name equals `name` ignoring case.
  ClusterConfEntry* FindEntry(const char* name);

 private:
  bool GetNextLine(size_t* len);
  bool ParseLine(char* line);
  void ParseNode(char* token, VESKHost* node);
  void Rewind();

  FILE* confFp_ = nullptr;
  std::vector<VESKHost*> vec_;
  ClusterConfEntry entry_{};
  VESKHost veskHost_[MaxVESKHosts];
  char bufInline_[kBufSizeInline];
  uint16_t lineSize_ = kBufSizeInline;
  char* line_ = bufInline_;
  uint64_t confFileSize_ = 0;
  QorvClusterOptions* options_;
  bool stopped_ = false;  // an over-long line ended the reading
};

}  // namespace qorv::fs
