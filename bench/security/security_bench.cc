// Cipher throughput on one 64 KiB cluster: the cluster as 8 I/O vectors of 8 KiB (as the NFS
// data path hands it over), the same bytes in one contiguous call, and OpenSSL EVP on the
// same bytes. Run: build-<name>/bench/security/bench_security
#include <sys/uio.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "fs/common/security/security.h"
#include "security/openssl_gcm.h"

namespace qorv::fs {
namespace {

constexpr int kCluster = 64 * 1024;
constexpr int kBlock = 8 * 1024;
constexpr int kBlocks = kCluster / kBlock;

struct Buffers {
  Buffers() : plain(kCluster, 'p'), payload(kCluster + 32, '\0'), opened(kCluster, '\0') {
    key.set_key(std::string(32, 'k'));
    for (int i = 0; i < kBlocks; ++i) {
      plainIov[i] = {plain.data() + i * kBlock, kBlock};
      openedIov[i] = {opened.data() + i * kBlock, kBlock};
    }
    // The sealed cluster: IV and first block, six blocks, last block and tag.
    payloadIov[0] = {payload.data(), 16 + kBlock};
    for (int i = 1; i < kBlocks - 1; ++i) {
      payloadIov[i] = {payload.data() + 16 + i * kBlock, kBlock};
    }
    payloadIov[kBlocks - 1] = {payload.data() + 16 + (kBlocks - 1) * kBlock, kBlock + 16};
  }
  uint8_t* P(std::string& s) { return reinterpret_cast<uint8_t*>(s.data()); }

  Key key;
  std::string plain, payload, opened;
  iovec plainIov[kBlocks], payloadIov[kBlocks], openedIov[kBlocks];
};

// Runs op (returning true on success) once per iteration over the buffers and reports the
// cluster bytes processed. Decryption ops open a payload sealed once before the loop.
template <typename Op>
void RunCluster(benchmark::State& state, bool sealFirst, Op op) {
  Buffers b;
  if (sealFirst) {
    int len = 0;
    Security::Encrypt(&b.key, b.P(b.plain), kCluster, b.P(b.payload), kCluster + 32, &len);
  }
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  for (auto _ : state) {
    if (!op(b, ctx)) state.SkipWithError("cipher call failed");
    benchmark::DoNotOptimize(b.payload.data());
    benchmark::DoNotOptimize(b.opened.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kCluster);
}

const std::string kIV(16, 'i');
int len_;

void BM_EncryptIov8(benchmark::State& state) {
  RunCluster(state, false, [](Buffers& b, EVP_CIPHER_CTX*) {
    return Security::Encrypt(&b.key, b.plainIov, kBlocks, b.payloadIov, kBlocks, &len_) == 0;
  });
}

void BM_EncryptContiguous(benchmark::State& state) {
  RunCluster(state, false, [](Buffers& b, EVP_CIPHER_CTX*) {
    return Security::Encrypt(&b.key, b.P(b.plain), kCluster, b.P(b.payload), kCluster + 32,
                             &len_) == 0;
  });
}

void BM_EncryptOpenSsl(benchmark::State& state) {
  RunCluster(state, false, [](Buffers& b, EVP_CIPHER_CTX* ctx) {
    return test::OpenSslSealTo(ctx, test::Bytes(b.key.key()), test::Bytes(kIV), b.P(b.plain),
                               kCluster, b.P(b.payload));
  });
}

void BM_DecryptIov8(benchmark::State& state) {
  RunCluster(state, true, [](Buffers& b, EVP_CIPHER_CTX*) {
    return Security::Decrypt(&b.key, b.payloadIov, kBlocks, b.openedIov, kBlocks, &len_) == 0;
  });
}

void BM_DecryptContiguous(benchmark::State& state) {
  RunCluster(state, true, [](Buffers& b, EVP_CIPHER_CTX*) {
    return Security::Decrypt(&b.key, b.P(b.payload), kCluster + 32, b.P(b.opened), kCluster,
                             &len_) == 0;
  });
}

void BM_DecryptOpenSsl(benchmark::State& state) {
  RunCluster(state, true, [](Buffers& b, EVP_CIPHER_CTX* ctx) {
    return test::OpenSslOpenTo(ctx, test::Bytes(b.key.key()), b.P(b.payload), kCluster + 32,
                               b.P(b.opened));
  });
}

BENCHMARK(BM_EncryptIov8);
BENCHMARK(BM_EncryptContiguous);
BENCHMARK(BM_EncryptOpenSsl);
BENCHMARK(BM_DecryptIov8);
BENCHMARK(BM_DecryptContiguous);
BENCHMARK(BM_DecryptOpenSsl);

}  // namespace
}  // namespace qorv::fs
