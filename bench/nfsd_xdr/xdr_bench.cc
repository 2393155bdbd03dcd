// The codecs on the paths every call takes: decoding the arguments of a small call and of a
// WRITE header through a memory stream, and encoding a READDIRPLUS reply of many entries. Each
// runs beside its baseline, the codec rpcgen generates from nfs3_baseline.x for the same types
// ("_rpcgen"), on the same bytes: the baseline decodes what the project's encoder wrote, and
// its READDIRPLUS encoding must come out byte for byte the same.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/nfsd/xdr/nfs3_prot.h"
#include "fs/nfsd/xdr/xdr_helpers.h"
#include "nfs3_baseline.h"

namespace qorv::fs {
namespace {

// Times the project's XDR codecs and the rpcgen ones over identical data. Each decode benchmark
// builds its input with EncodeOnce and hands it to DecodeLoop, which tries the codec on one
// untimed pass before it measures. The encode benchmarks fill a Listing, which holds the same
// entries in both families of types, and pass one of its two results to EncodeLoop. Every handle
// points at this one 20-byte array, and decoded handles are compared with it; it is not const
// because rpcgen's types hold plain char pointers.
char kFh[20] = {0, 0, 0, 0, 4, 3, 0, 0, 1, 2, 0, 0, 16, 0, 0, 0, 7, 0, 0, 0};

// The stream position after the codec has run is the encoded length, so the 1 MiB buffer is cut
// down to the bytes written. DecodeLoop depends on that exact size to see whether a decoder
// consumed its whole input.
template <class T>
std::vector<char> EncodeOnce(bool_t (*codec)(XDR*, T*), T* value) {
  std::vector<char> buf(1 << 20);
  XDR x;
  xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
  if (!codec(&x, value)) buf.clear();
  buf.resize(xdr_getpos(&x));
  xdr_destroy(&x);
  return buf;
}

// Decode and release, as the intake does once per call. check(args) tells whether the decode
// gave what was encoded; a codec that does not is not measured.
template <class T, class Check>
void DecodeLoop(benchmark::State& state, bool_t (*codec)(XDR*, T*), std::vector<char>& bytes,
                Check check) {
  {
    // The untimed trial must end exactly at the last byte: a codec that stops early could still
    // return true with plausible fields, and its time would mean nothing.
    XDR x;
    xdrmem_create(&x, bytes.data(), bytes.size(), XDR_DECODE);
    T args{};
    const bool ok = codec(&x, &args) && xdr_getpos(&x) == bytes.size() && check(args);
    // Release comes after the check, which follows pointers inside args that the release may free.
    // It also runs when the decode failed, since a structure decoded halfway can already own
    // memory.
    XdrRelease(codec, &args);
    xdr_destroy(&x);
    if (!ok) {
      state.SkipWithError("the decoder does not read what was encoded");
      return;
    }
  }
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, bytes.data(), bytes.size(), XDR_DECODE);
    // Zeroed afresh in each iteration, because the XDR library's string and bytes routines
    // allocate when the pointer is null and write through it when it is not. A pointer left from
    // the previous iteration would refer to released memory.
    T args{};
    bool ok = codec(&x, &args);
    benchmark::DoNotOptimize(ok);
    XdrRelease(codec, &args);
    xdr_destroy(&x);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

// The length is compared first, so memcmp runs only when there are 20 bytes to read.
bool SameHandle(u_int len, const char* val) {
  return len == sizeof kFh && std::memcmp(val, kFh, sizeof kFh) == 0;
}

// The smallest input: a 4-byte length and the 20 handle bytes, 24 bytes in all.
std::vector<char> GetattrBytes() {
  GETATTR3args a{{{sizeof kFh, kFh}}};
  return EncodeOnce(xdr_GETATTR3args, &a);
}

void BM_DecodeGetattrArgs(benchmark::State& state) {
  std::vector<char> bytes = GetattrBytes();
  DecodeLoop(state, xdr_GETATTR3args, bytes, [](const GETATTR3args& a) {
    return SameHandle(a.object.data.data_len, a.object.data.data_val);
  });
}
BENCHMARK(BM_DecodeGetattrArgs);

void BM_DecodeGetattrArgs_rpcgen(benchmark::State& state) {
  std::vector<char> bytes = GetattrBytes();
  DecodeLoop(state, xdr_rg_GETATTR3args, bytes, [](const rg_GETATTR3args& a) {
    return SameHandle(a.object.data.data_len, a.object.data.data_val);
  });
}
BENCHMARK(BM_DecodeGetattrArgs_rpcgen);

// The handle takes 24 bytes, then the name a 4-byte length and its characters padded to a multiple
// of four: 24 + 4 + 8 = 36 bytes for 8 characters, 24 + 4 + 256 = 284 for 255.
std::vector<char> LookupBytes(const std::string& name) {
  // The argument type wants a mutable char pointer, so the name is copied; the copy has to live
  // until EncodeOnce returns.
  std::string copy = name;
  LOOKUP3args a{{{{sizeof kFh, kFh}}, copy.data()}};
  return EncodeOnce(xdr_LOOKUP3args, &a);
}

void BM_DecodeLookupArgs(benchmark::State& state) {
  const std::string name(state.range(0), 'n');
  std::vector<char> bytes = LookupBytes(name);
  DecodeLoop(state, xdr_LOOKUP3args, bytes, [&](const LOOKUP3args& a) {
    return SameHandle(a.what.dir.data.data_len, a.what.dir.data.data_val) && a.what.name == name;
  });
}
BENCHMARK(BM_DecodeLookupArgs)->Arg(8)->Arg(255);

void BM_DecodeLookupArgs_rpcgen(benchmark::State& state) {
  const std::string name(state.range(0), 'n');
  std::vector<char> bytes = LookupBytes(name);
  DecodeLoop(state, xdr_rg_LOOKUP3args, bytes, [&](const rg_LOOKUP3args& a) {
    return SameHandle(a.what.dir.data.data_len, a.what.dir.data.data_val) && a.what.name == name;
  });
}
BENCHMARK(BM_DecodeLookupArgs_rpcgen)->Arg(8)->Arg(255);

// The data has a length of 131072 but a null pointer, so there is no payload to encode or decode.
// What remains is the handle, offset, count, stability and data length: 24 + 8 + 4 + 4 + 4 = 44
// bytes.
std::vector<char> WriteHeaderBytes() {
  WRITE3args a{{{sizeof kFh, kFh}}, 1 << 20, 131072, FILE_SYNC, {131072, nullptr}};
  return EncodeOnce(xdr_WRITE3args, &a);
}

void BM_DecodeWriteHeader(benchmark::State& state) {
  std::vector<char> bytes = WriteHeaderBytes();
  DecodeLoop(state, xdr_WRITE3args, bytes, [](const WRITE3args& a) {
    return SameHandle(a.file.data.data_len, a.file.data.data_val) && a.offset == 1 << 20 &&
           a.count == 131072 && a.stable == FILE_SYNC && a.data.data_len == 131072;
  });
}
BENCHMARK(BM_DecodeWriteHeader);

// The baseline uses a type of its own that ends with the data length, so that it too finishes at
// the last byte of the header, as the trial pass demands.
void BM_DecodeWriteHeader_rpcgen(benchmark::State& state) {
  std::vector<char> bytes = WriteHeaderBytes();
  DecodeLoop(state, xdr_rg_WRITE3head, bytes, [](const rg_WRITE3head& a) {
    return SameHandle(a.file.data.data_len, a.file.data.data_val) && a.offset == 1 << 20 &&
           a.count == 131072 && a.stable == RG_FILE_SYNC && a.data_len == 131072;
  });
}
BENCHMARK(BM_DecodeWriteHeader_rpcgen);

// n entries with attributes and handles, as READDIRPLUS sends them, in the project's types and
// in the baseline's, with the same values.
struct Listing {
  // The vectors get their full size before the loop because the entries keep raw pointers to their
  // neighbours and to the characters in names. Growing a vector, or copying a Listing, would leave
  // those pointers aimed at the old storage.
  explicit Listing(int n) : names(n), entries(n), rgEntries(n) {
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
      // Entries form a linked list through the vector, and the last one ends it with null. For n =
      // 16, entry 15 has no successor.
      e.nextentry = i + 1 < n ? &entries[i + 1] : nullptr;
      rg_entryplus3& r = rgEntries[i];
      r = {};
      r.fileid = 1000 + i;
      r.name = names[i].data();
      r.cookie = i + 1;
      r.name_attributes.attributes_follow = TRUE;
      r.name_attributes.rg_post_op_attr_u.attributes.type = RG_NF3REG;
      r.name_attributes.rg_post_op_attr_u.attributes.size = 4096u * i;
      r.name_handle.handle_follows = TRUE;
      r.name_handle.rg_post_op_fh3_u.handle.data = {sizeof kFh, kFh};
      r.nextentry = i + 1 < n ? &rgEntries[i + 1] : nullptr;
    }
    // The project's status is not set here: res is value-initialized, and zero is NFS3_OK. An
    // empty listing gets a null head instead of the address of a missing element.
    res.resok.reply = {n > 0 ? &entries[0] : nullptr, TRUE};
    rgRes.status = RG_NFS3_OK;
    rgRes.rg_READDIRPLUS3res_u.resok.reply = {n > 0 ? &rgEntries[0] : nullptr, TRUE};
  }
  std::vector<std::string> names;
  std::vector<entryplus3> entries;
  std::vector<rg_entryplus3> rgEntries;
  READDIRPLUS3res res{};
  rg_READDIRPLUS3res rgRes{};
};

// One buffer serves all iterations, each stream starting again at its beginning, so allocation
// stays out of the timing. It is ample: with these short names an entry takes 148 bytes, so 256 of
// them need about 37 KiB of the 1 MiB.
template <class T>
void EncodeLoop(benchmark::State& state, bool_t (*codec)(XDR*, T*), T* res, int n) {
  std::vector<char> buf(1 << 20);
  for (auto _ : state) {
    XDR x;
    xdrmem_create(&x, buf.data(), buf.size(), XDR_ENCODE);
    bool ok = codec(&x, res);
    benchmark::DoNotOptimize(ok);
    state.counters["bytes_per_reply"] = xdr_getpos(&x);
    xdr_destroy(&x);
  }
  state.SetItemsProcessed(state.iterations() * n);
}

void BM_EncodeReaddirplus(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Listing l(n);
  EncodeLoop(state, xdr_READDIRPLUS3res, &l.res, n);
}
BENCHMARK(BM_EncodeReaddirplus)->Arg(16)->Arg(256);

void BM_EncodeReaddirplus_rpcgen(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  Listing l(n);
  // Both encodings are compared before the loop, so the two timings are only set side by side when
  // they produce the same reply.
  if (EncodeOnce(xdr_rg_READDIRPLUS3res, &l.rgRes) != EncodeOnce(xdr_READDIRPLUS3res, &l.res)) {
    state.SkipWithError("the baseline encodes other bytes");
    return;
  }
  EncodeLoop(state, xdr_rg_READDIRPLUS3res, &l.rgRes, n);
}
BENCHMARK(BM_EncodeReaddirplus_rpcgen)->Arg(16)->Arg(256);

}  // namespace
}  // namespace qorv::fs
