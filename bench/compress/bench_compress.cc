// Block compressors beside the raw library calls on the same 8 KiB blocks in the same
// run, the checksum, and the worker pool's items per second.
//
//   build-<name>/bench/compress/bench_compress [--benchmark_filter=Lz4]
//
// Data: "text" compresses well; "random" does not compress (the compressors refuse it
// after trying, which is what a WRITE of such data pays); "mostlyRandom" is the least
// compressible block that still passes the size rule, the decoders' worst case.
#include <benchmark/benchmark.h>
#include <liblzf/lzf.h>
#include <lz4.h>
#include <zlib.h>

#include <atomic>
#include <memory>
#include <thread>

#include "compress/sample_blocks.h"
#include "fs/common/compress/Compression.h"
#include "fs/common/compress/Compressor.h"
#include "fs/common/compress/XorCrc32.h"

namespace qorv::fs {
namespace {

using testing::Bytes;
constexpr int kBlock = 8192;

// The values index both kDataNames and the array in Block, so all three must keep the same order.
enum Data { kText, kRandom, kMostlyRandom };
const char* const kDataNames[] = {"text", "random", "mostlyRandom"};

const Bytes& Block(int d) {
  // Built once, on first use, so that every benchmark works on the same bytes and none pays for
  // making them inside its timed loop after the first call.
  static const Bytes blocks[] = {testing::TextLike(kBlock, 1), testing::RandomBytes(kBlock, 2),
                                 testing::RandomThenZeros(kBlock, 6800, 3)};
  return blocks[d];
}

CompressorScratchMem* Scratch() {
  // Shared without a lock, so it is only for calls made on the benchmark thread; pool work uses
  // the scratch memory it is handed.
  static auto* s = new CompressorScratchMem;
  return s;
}

// compressedLen: the block's compressed size, 0 when it was refused.
void Label(benchmark::State& st, int d, int compressedLen) {
  st.SetLabel(kDataNames[d]);
  // Counts uncompressed bytes in both directions, which makes compress and decompress rates
  // comparable whatever the ratio.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * kBlock);
  st.counters["compressed"] = compressedLen;
}

// --- ours ----------------------------------------------------------------------------

void BM_OursCompress(benchmark::State& st) {
  const auto type = static_cast<uint32_t>(st.range(0));
  const Bytes& in = Block(static_cast<int>(st.range(1)));
  Bytes out(kBlock);
  int rc = 0;
  uint16_t len = 0;
  for (auto _ : st) {
    iovec v = {out.data(), out.size()};
    uint32_t crc;
    rc = Compressor::Compress(type, in.data(), kBlock, &v, 1, &len, &crc, Scratch());
    // Keeps the compiler from dropping the call as unused; ClobberMemory does the same for the
    // bytes written to out.
    benchmark::DoNotOptimize(rc);
    benchmark::ClobberMemory();
  }
  // len is meaningful only when rc is 0, so a refused block is reported as 0.
  Label(st, static_cast<int>(st.range(1)), rc == 0 ? len : 0);
}

void BM_OursDecompress(benchmark::State& st) {
  const auto type = static_cast<uint32_t>(st.range(0));
  const Bytes& in = Block(static_cast<int>(st.range(1)));
  Bytes comp(kBlock), out(kBlock);
  iovec v = {comp.data(), comp.size()};
  uint16_t len = 0;
  // Compressed once outside the timed loop, which then measures decompression alone.
  if (Compressor::Compress(type, in.data(), kBlock, &v, 1, &len, nullptr, Scratch()) != 0) {
    st.SkipWithError("block does not compress");
    return;
  }
  iovec src = {comp.data(), len};
  // One untimed round trip proves that the block comes back byte for byte before any time is
  // reported for it.
  if (Compressor::Decompress(type, &src, 1, out.data(), kBlock, Scratch()) != kBlock || out != in) {
    st.SkipWithError("block does not come back");
    return;
  }
  for (auto _ : st) {
    benchmark::DoNotOptimize(Compressor::Decompress(type, &src, 1, out.data(), kBlock, Scratch()));
    benchmark::ClobberMemory();
  }
  Label(st, static_cast<int>(st.range(1)), len);
}

// Registers type first and data second, the order in which the bodies read range(0) and range(1).
// Compression gets 3 x 3 = 9 cases, decompression 3 x 2 = 6.
void OursArgs(benchmark::internal::Benchmark* b, bool compress) {
  for (int type : {CompressionType::LZF, CompressionType::LZ4, CompressionType::ZLIB}) {
    for (int d : {kText, kRandom, kMostlyRandom}) {
      if (!compress && d == kRandom) continue;  // no compressed block exists
      b->Args({type, d});
    }
  }
  b->ArgNames({"type", "data"});
}
// Apply passes nothing but the benchmark, so a lambda without captures supplies the flag.
BENCHMARK(BM_OursCompress)->Apply([](auto* b) { OursArgs(b, true); });
BENCHMARK(BM_OursDecompress)->Apply([](auto* b) { OursArgs(b, false); });

// --- the raw libraries on the same blocks ----------------------------------------------

void DataArgs(benchmark::internal::Benchmark* b, bool compress) {
  for (int d : {kText, kRandom, kMostlyRandom}) {
    if (!compress && d == kRandom) continue;
    b->Arg(d);
  }
  b->ArgName("data");
}

void BM_RawLzfCompress(benchmark::State& st) {
  const Bytes& in = Block(static_cast<int>(st.range(0)));
  Bytes out(kBlock);
  unsigned n = 0;
  for (auto _ : st) {
    // The output limit is 1024 bytes below the block size. lzf_compress returns 0 when the result
    // does not fit, which Label shows as a refused block.
    n = lzf_compress(in.data(), kBlock, out.data(), 7168);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  Label(st, static_cast<int>(st.range(0)), static_cast<int>(n));
}

void BM_RawLzfDecompress(benchmark::State& st) {
  const Bytes& in = Block(static_cast<int>(st.range(0)));
  Bytes comp(kBlock), out(kBlock);
  unsigned n = lzf_compress(in.data(), kBlock, comp.data(), 7168);
  // Tests n first, so a refused block is never handed to the decoder.
  if (n == 0 || lzf_decompress(comp.data(), n, out.data(), kBlock) != kBlock) {
    st.SkipWithError("block does not come back");
    return;
  }
  for (auto _ : st) {
    benchmark::DoNotOptimize(lzf_decompress(comp.data(), n, out.data(), kBlock));
    benchmark::ClobberMemory();
  }
  Label(st, static_cast<int>(st.range(0)), static_cast<int>(n));
}

void BM_RawLz4Compress(benchmark::State& st) {
  const Bytes& in = Block(static_cast<int>(st.range(0)));
  // Room for LZ4's worst case, 8192 + 8192 / 255 + 16 = 8240 bytes, so random data is not refused
  // here and its "compressed" counter can exceed 8192.
  Bytes out(LZ4_compressBound(kBlock));
  int n = 0;
  for (auto _ : st) {
    n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                             reinterpret_cast<char*>(out.data()), kBlock,
                             static_cast<int>(out.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  Label(st, static_cast<int>(st.range(0)), n);
}

void BM_RawLz4Decompress(benchmark::State& st) {
  const Bytes& in = Block(static_cast<int>(st.range(0)));
  Bytes comp(LZ4_compressBound(kBlock)), out(kBlock);
  int n = LZ4_compress_default(reinterpret_cast<const char*>(in.data()),
                               reinterpret_cast<char*>(comp.data()), kBlock,
                               static_cast<int>(comp.size()));
  for (auto _ : st) {
    benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(comp.data()),
                                                 reinterpret_cast<char*>(out.data()), n, kBlock));
    benchmark::ClobberMemory();
  }
  Label(st, static_cast<int>(st.range(0)), n);
}

// zlib with its own allocator and the same stream settings, one stream per block.
int RawDeflate(const Bytes& in, Bytes* out) {
  // Zeroed members include the allocator hooks, which selects zlib's own allocator.
  z_stream s{};
  // Window bits of 13 give a window of 8192 bytes, the whole block. Being positive, they also
  // select the zlib header, which inflateInit expects.
  deflateInit2(&s, 6, Z_DEFLATED, 13, 6, Z_DEFAULT_STRATEGY);
  s.next_in = const_cast<uint8_t*>(in.data());
  s.avail_in = kBlock;
  s.next_out = out->data();
  s.avail_out = static_cast<uInt>(out->size());
  // Finishes in a single call only if the output has room for everything; the callers' 9216 bytes
  // leave 1024 over the block size for data that does not shrink.
  deflate(&s, Z_FINISH);
  int n = static_cast<int>(s.total_out);
  deflateEnd(&s);
  return n;
}

void BM_RawZlibCompress(benchmark::State& st) {
  const Bytes& in = Block(static_cast<int>(st.range(0)));
  Bytes out(9216);
  int n = 0;
  for (auto _ : st) {
    n = RawDeflate(in, &out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  Label(st, static_cast<int>(st.range(0)), n);
}

void BM_RawZlibDecompress(benchmark::State& st) {
  const Bytes& in = Block(static_cast<int>(st.range(0)));
  Bytes comp(9216), out(kBlock);
  int n = RawDeflate(in, &comp);
  for (auto _ : st) {
    // Set up and torn down inside the timed loop, so the figure includes the stream's cost per
    // block, as RawDeflate's does.
    z_stream s{};
    inflateInit(&s);
    s.next_in = comp.data();
    s.avail_in = static_cast<uInt>(n);
    s.next_out = out.data();
    s.avail_out = kBlock;
    benchmark::DoNotOptimize(inflate(&s, Z_FINISH));
    inflateEnd(&s);
    benchmark::ClobberMemory();
  }
  Label(st, static_cast<int>(st.range(0)), n);
}

BENCHMARK(BM_RawLzfCompress)->Apply([](auto* b) { DataArgs(b, true); });
BENCHMARK(BM_RawLzfDecompress)->Apply([](auto* b) { DataArgs(b, false); });
BENCHMARK(BM_RawLz4Compress)->Apply([](auto* b) { DataArgs(b, true); });
BENCHMARK(BM_RawLz4Decompress)->Apply([](auto* b) { DataArgs(b, false); });
BENCHMARK(BM_RawZlibCompress)->Apply([](auto* b) { DataArgs(b, true); });
BENCHMARK(BM_RawZlibDecompress)->Apply([](auto* b) { DataArgs(b, false); });

// --- checksum --------------------------------------------------------------------------

void BM_XorCrc32(benchmark::State& st) {
  const Bytes& in = Block(kRandom);
  const int off = static_cast<int>(st.range(0));
  for (auto _ : st) {
    // Eight bytes short of the block, so that offset 3 stays inside it (3 + 8184 = 8187) and both
    // offsets cover the same length.
    benchmark::DoNotOptimize(XorCrc32::ComputeUnalign(in.data(), off, kBlock - 8));
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * (kBlock - 8));
}
BENCHMARK(BM_XorCrc32)->Arg(0)->Arg(3)->ArgName("off");

// --- worker pool -----------------------------------------------------------------------

struct PoolItem {
  // The record given to RunWorker. It lives in the item, so the item must outlast its trip through
  // the pool.
  CompressionWA wa;
  Bytes out = Bytes(kBlock);
  int* completed;
  static void Lz4Work(void* arg, CompressorScratchMem* scratch) {
    auto* it = static_cast<PoolItem*>(arg);
    iovec v = {it->out.data(), it->out.size()};
    uint16_t len;
    uint32_t crc;
    // The input is shared and only read, while output and scratch belong to the item and the
    // worker. The result is not checked.
    Compressor::Compress(CompressionType::LZ4, Block(kText).data(), kBlock, &v, 1, &len, &crc,
                         scratch);
  }
  // Leaves just the cost of handing an item over and getting it back.
  static void NoWork(void*, CompressorScratchMem*) {}
  // A plain increment of a counter that all items share, so it has to run on the thread that polls
  // the counter in BM_PoolItems.
  static void Done(void* arg, int) { ++*static_cast<PoolItem*>(arg)->completed; }
};

// One pool per worker count, each on a dispatch instance of its own: workers never stop.
Compression* PoolFor(int workers) {
  // Indexed by worker count, 0 to kMaxThreads. The benchmark body can be entered several times for
  // one case, and keeping the pool avoids starting more workers each time.
  static Compression* pools[Compression::kMaxThreads + 1] = {};
  static int nextInstance = 1;
  if (pools[workers] == nullptr) {
    pools[workers] = new Compression;
    // Instances are given out in order of first use: 0, 1 and 5 workers in turn get 1, 2 and 3.
    pools[workers]->Initialize(workers, nextInstance++);
  }
  return pools[workers];
}

// Keeps a window of items in flight from queue 3, as READ and WRITE do.
void BM_PoolItems(benchmark::State& st) {
  const int workers = static_cast<int>(st.range(0));
  const bool compress = st.range(1) != 0;
  Compression* pool = PoolFor(workers);
  // Done on every entry, because an earlier case may have left this thread on another pool's
  // instance, and the loop below dispatches for the queue set here.
  GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, pool->InstanceId());
  constexpr int kWindow = 64;
  int completed = 0;
  std::vector<std::unique_ptr<PoolItem>> items;
  for (int i = 0; i < kWindow; ++i) {
    items.push_back(std::make_unique<PoolItem>());
    items.back()->completed = &completed;
  }
  WorkerFunc* work = compress ? &PoolItem::Lz4Work : &PoolItem::NoWork;
  for (auto _ : st) {
    // Can be reset because the previous iteration waited for all 64 items; for the same reason
    // each wa is free for reuse, and none is in flight when items is destroyed.
    completed = 0;
    for (auto& it : items) pool->RunWorker(it.get(), work, &PoolItem::Done, it.get(), &it->wa);
    while (completed < kWindow) g_Dispatch.Dispatch(false);
  }
  st.SetItemsProcessed(static_cast<int64_t>(st.iterations()) * kWindow);
  st.SetLabel(compress ? "lz4 8KiB per item" : "empty items");
}
// Six cases. Wall time is used because much of the work may run on worker threads, which this
// thread's CPU time would not show.
BENCHMARK(BM_PoolItems)
    ->ArgsProduct({{0, 1, 5}, {1, 0}})
    ->ArgNames({"workers", "lz4"})
    ->UseRealTime();

}  // namespace
}  // namespace qorv::fs
