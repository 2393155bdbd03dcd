// A name table in place of the host's resolver, installed for the life of a test.
#pragma once

#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fs/common/clusterconf/ipv4.h"

namespace qorv::fs::testing {

class FakeResolver {
 public:
  FakeResolver() { previous_ = SetIpv4LookupForTest(&Lookup); calls_ = 0; }
  ~FakeResolver() { SetIpv4LookupForTest(previous_); }
  static int calls() { return calls_; }

  // node1 and node2 have one address each, "multi" three, "many" 300; any other
  // name does not resolve.
  static int Lookup(const char* host, std::vector<uint32_t>* addrs) {
    calls_++;
    if (strcmp(host, "node1") == 0) {
      addrs->push_back(htonl(0x0A010001));
    } else if (strcmp(host, "node2") == 0) {
      addrs->push_back(htonl(0x0A010002));
    } else if (strcmp(host, "multi") == 0) {
      for (uint32_t a : {0xC0A80001u, 0xC0A80002u, 0xC0A80003u}) addrs->push_back(htonl(a));
    } else if (strcmp(host, "many") == 0) {
      for (uint32_t i = 1; i <= 300; i++) addrs->push_back(htonl(0x0B000000u + i));
    } else {
      return -1;
    }
    return 0;
  }

 private:
  Ipv4LookupFn previous_;
  static inline int calls_ = 0;
};

}  // namespace qorv::fs::testing
