// The codecs on the paths every call takes: decoding the arguments of a small call and of a
// WRITE header through a memory stream, and encoding a READDIRPLUS reply of many entries.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/nfsd/xdr/nfs3_prot.h"
#include "fs/nfsd/xdr/xdr_helpers.h"

namespace qorv::fs {
namespace {

char kFh[20] = {0, 0, 0, 0, 4, 3, 0, 0, 1, 2, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0};

template <class T>
std::vector<char> EncodeOnce(bool_t (*codec)(XDR*, T*), T* value) {
  std::vector<char> buf(65536);
  XDR x;
  xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
  if (!codec(&x, value)) buf.clear();
  buf.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return buf;
}

// Decode and release, as the intake does once per call.
template <class T>
void DecodeLoop(benchmark::State& state, bool_t (*codec)(XDR*, T*), std::vector<char>& bytes) {
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, bytes.data(), bytes.size(), XDR_DECODE);
    T args{};
    bool ok = codec(&x, &args);
    benchmark::DoNotOptimize(ok);
    XdrRelease(codec, &args);
    xdr_destroy(&x);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_DecodeGetattrArgs(benchmark::State& state) {
  GETATTR3args a{{{sizeof kFh, kFh}}};
  std::vector<char> bytes = EncodeOnce(xdr_GETATTR3args, &a);
  DecodeLoop(state, xdr_GETATTR3args, bytes);
}
BENCHMARK(BM_DecodeGetattrArgs);

void BM_DecodeLookupArgs(benchmark::State& state) {
  std::string name(state.range(0), 'n');
  LOOKUP3args a{{{{sizeof kFh, kFh}}, name.data()}};
  std::vector<char> bytes = EncodeOnce(xdr_LOOKUP3args, &a);
  DecodeLoop(state, xdr_LOOKUP3args, bytes);
}
BENCHMARK(BM_DecodeLookupArgs)->Arg(8)->Arg(255);

void BM_DecodeWriteHeader(benchmark::State& state) {
  WRITE3args a{{{sizeof kFh, kFh}}, 1 << 20, 131072, FILE_SYNC, {131072, nullptr}};
  std::vector<char> bytes = EncodeOnce(xdr_WRITE3args, &a);
  DecodeLoop(state, xdr_WRITE3args, bytes);
}
BENCHMARK(BM_DecodeWriteHeader);

// Entries with attributes and handles, as READDIRPLUS sends them.
void BM_EncodeReaddirplus(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> names(n);
  std::vector<entryplus3> entries(n);
  for (int i = 0; i < n; ++i) {
    names[i] = "file-" + std::to_string(i);
    entryplus3& e = entries[i];
    e = {};
    e.fileid = 1000 + i;
    e.name = names[i].data();
    e.cookie = i + 1;
    e.name_attributes.attributes_follow = TRUE;
    e.name_attributes.attributes.type = NF3REG;
    e.name_attributes.attributes.size = 4096u * i;
    e.name_handle = {TRUE, {{sizeof kFh, kFh}}};
    e.nextentry = i + 1 < n ? &entries[i + 1] : nullptr;
  }
  READDIRPLUS3res res{};
  res.resok.reply = {n > 0 ? &entries[0] : nullptr, TRUE};
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
    bool ok = xdr_READDIRPLUS3res(&x, &res);
    benchmark::DoNotOptimize(ok);
    state.counters["bytes_per_reply"] = xdr_getpos(&x);
    xdr_destroy(&x);
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_EncodeReaddirplus)->Arg(16)->Arg(256);

}  // namespace
}  // namespace qorv::fs
