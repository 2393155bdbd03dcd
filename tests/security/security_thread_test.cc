// Per-thread cipher state and the shared security object under concurrent use.
#include <pthread.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fs/common/security/security.h"
#include "fs/rpc/dispatch/GlobalDispatch.h"
#include "tools/sealer.h"

namespace qorv::fs {
namespace {

// Runs fn on n threads released at the same moment.
template <typename Fn>
void RunTogether(int n, Fn fn) {
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and then yields until all n have arrived, so fn starts on all
      // of them at nearly the same time. Fewer than n threads would wait forever.
      ready.fetch_add(1, std::memory_order_acq_rel);
      while (ready.load(std::memory_order_acquire) < n) std::this_thread::yield();
      fn(i);
    });
  }
  // The threads use ready and fn by reference, so all must end before this function returns.
  for (auto& t : threads) t.join();
}

TEST(SecurityThreads, EachThreadHasItsOwnRunningIV) {
  // Kept to show at the end that the encryptions of the other threads did not move this thread's
  // IV.
  const std::string ivMain(reinterpret_cast<char*>(Security::GetThreadSpecificIV()), 16);
  Key key;
  key.set_key(std::string(32, 'k'));
  // Sized beforehand, so each thread writes only its own element and needs no lock.
  std::vector<std::string> firstIVs(4);
  RunTogether(4, [&](int i) {
    // Every thread starts from the same IV; only its own encryptions move it.
    std::memset(Security::GetThreadSpecificIV(), 0, 16);
    std::string plain(100, static_cast<char>(i));
    for (int round = 0; round < 200; ++round) {
      const std::string payload = test::SealPayload(key.key(), plain);
      if (round == 0) firstIVs[static_cast<size_t>(i)] = payload.substr(0, 16);
      std::string opened(plain.size(), '\0');
      int len = 0;
      ASSERT_EQ(0, Security::Decrypt(&key, reinterpret_cast<const uint8_t*>(payload.data()),
                                     static_cast<int>(payload.size()),
                                     reinterpret_cast<uint8_t*>(opened.data()),
                                     static_cast<int>(opened.size()), &len));
      ASSERT_EQ(plain, opened);
    }
    // 200 messages of 100 bytes: 200 * 256 = 0xC800.
    std::string expect(16, '\0');
    // Byte 14 is the second lowest, so 0xC800 puts 0xC8 there and leaves byte 15 at 0. The 200
    // decryptions in between have added nothing.
    expect[14] = static_cast<char>(0xC8);
    EXPECT_EQ(expect, std::string(reinterpret_cast<char*>(Security::GetThreadSpecificIV()), 16));
  });
  for (const std::string& iv : firstIVs) EXPECT_EQ(std::string(16, '\0'), iv);
  EXPECT_EQ(ivMain, std::string(reinterpret_cast<char*>(Security::GetThreadSpecificIV()), 16));
}

TEST(SecurityThreads, NewThreadsGetFreshRandomState) {
  // Threads that end free their state (the leak checker of the ASan build watches this) and
  // the next thread seeds a new pool: no two threads start with the same IV.
  std::vector<std::string> ivs(16);
  // RunTogether joins its threads, so each round starts after the threads of the round before have
  // ended.
  for (int round = 0; round < 4; ++round) {
    RunTogether(4, [&](int i) {
      // Round and thread number together give each of the 16 threads a slot of its own.
      ivs[static_cast<size_t>(round * 4 + i)] =
          std::string(reinterpret_cast<char*>(Security::GetThreadSpecificIV()), 16);
    });
  }
  for (size_t i = 0; i < ivs.size(); ++i) {
    for (size_t j = i + 1; j < ivs.size(); ++j) EXPECT_NE(ivs[i], ivs[j]);
  }
}

TEST(SecurityThreads, OneObjectPerInstance) {
  std::vector<Security*> seen(8);
  RunTogether(8, [&](int i) { seen[static_cast<size_t>(i)] = Security::GetSecurityInstance(); });
  for (Security* s : seen) EXPECT_EQ(seen[0], s);

  Security* bound0 = nullptr;
  Security* bound5 = nullptr;
  // The queue is set on a thread of its own, so the test thread stays without one. It has to be
  // set before the lookup, which picks the object by the instance of the calling thread.
  std::thread([&] {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 0);
    bound0 = Security::GetSecurityInstance();
  }).join();
  std::thread([&] {
    GlobalDispatch::SetMyCpuQid(GlobalDispatch::CpuQ_FS, 5);
    bound5 = Security::GetSecurityInstance();
  }).join();
  EXPECT_EQ(seen[0], bound0) << "a thread without a queue belongs to instance 0";
  EXPECT_NE(seen[0], bound5);
  EXPECT_NE(nullptr, bound5);
}

TEST(SecurityThreads, TicketsValidateAgainstOneWholeKeyWhileKeysChange) {
  Security sec;
  const std::string keyA = test::RandomKey();
  const std::string keyB = test::RandomKey();
  // Sealed under keyA only, so it can be opened while that key is installed and is refused with 22
  // while keyB is.
  const std::string ticket =
      test::SealTicket(ServerKey, keyA, test::MakeTicket(7, keyA, UINT64_MAX));
  Key a, b;
  a.set_key(keyA);
  b.set_key(keyB);
  ASSERT_EQ(0, sec.SetKey(ServerKey, a));
  std::atomic<bool> stop{false};
  std::atomic<int> accepted{0};
  // Silence the trace lines of refused tickets.
  GlobalDispatch::SetRpcTraceHook([](int, const char*) {});
  RunTogether(4, [&](int i) {
    if (i == 0) {
      // Even n installs keyA and odd n keyB. The last n, 1999, leaves keyB, so keyA is put back
      // before stop is set.
      for (int n = 0; n < 2000; ++n) sec.SetKey(ServerKey, (n & 1) ? b : a);
      sec.SetKey(ServerKey, a);
      stop.store(true);
      return;
    }
    int rounds = 0;
    // A reader makes at least 50 attempts, even if the writer finishes before it gets going.
    while (!stop.load() || rounds < 50) {
      Ticket t;
      const int err = sec.DecryptTicket(reinterpret_cast<const uint8_t*>(ticket.data()),
                                        static_cast<int>(ticket.size()), &t, 0);
      // Either key may be installed at this moment, so both results are right and any other is an
      // error. A failed assertion leaves only this thread's function.
      ASSERT_TRUE(err == 0 || err == 22) << err;
      if (err == 0) {
        ASSERT_EQ(7u, t.usercreds().uid());
        accepted.fetch_add(1);
      }
      ++rounds;
    }
  });
  // The hook is removed only after RunTogether has joined the threads that may call it.
  GlobalDispatch::SetRpcTraceHook(nullptr);
  // Without this check the test would also pass if every ticket had been refused.
  EXPECT_GT(accepted.load(), 0);
}

}  // namespace
}  // namespace qorv::fs
