// The load generator's command line, its latency percentiles and the lines that scripts read.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bench/loadgen/latency_histogram.h"
#include "bench/loadgen/loadgen.h"
#include "bench/loadgen/loadgen_options.h"

namespace qorv::fs::bench {
namespace {

// Writes a mix as text, such as "READ*3 WRITE*1", so that the tables below can compare it as a
// string. The std::string around the separator is what makes + join text rather than add to a
// pointer.
std::string MixText(const Phase& p) {
  std::string s;
  for (const MixTerm& t : p.mix) s += std::string(s.empty() ? "" : " ") + OpName(t.op) + "*" +
                                      std::to_string(t.weight);
  return s;
}

TEST(LoadgenPhases, ParsesMixesAndRefusesBadTerms) {
  struct Case {
    const char* text;
    std::vector<std::string> phases;  // empty: refused
  };
  // A term without a weight counts as 1, and names are accepted in either case. In
  // "read+write*2+read" the two reads add up to 1 + 1 = 2 and keep the place of the first. A
  // weight of 0, a missing or non-numeric one, and 1001 are refused, as is an empty term.
  const Case cases[] = {
      {"null", {"NULL*1"}},
      {"NULL,FsInfo", {"NULL*1", "FSINFO*1"}},
      {"read*3+write", {"READ*3 WRITE*1"}},
      {"read+write*2+read", {"READ*2 WRITE*2"}},  // repeated operations add up
      {"getattr,lookup,readdirplus", {"GETATTR*1", "LOOKUP*1", "READDIRPLUS*1"}},
      {"", {}},
      {"nul", {}},
      {"read*0", {}},
      {"read*", {}},
      {"read*x", {}},
      {"read*1001", {}},
      {"read+", {}},
      {"null,,fsinfo", {}},
  };
  for (const Case& c : cases) {
    std::vector<Phase> phases;
    std::string error;
    const bool ok = ParsePhases(c.text, &phases, &error);
    EXPECT_EQ(ok, !c.phases.empty()) << c.text << ": " << error;
    if (!ok) {
      // A refusal must also say why. What it leaves in phases is not looked at.
      EXPECT_FALSE(error.empty()) << c.text;
      continue;
    }
    // Has to be an ASSERT: the loop below uses the same index on both lists.
    ASSERT_EQ(phases.size(), c.phases.size()) << c.text;
    for (size_t i = 0; i < phases.size(); ++i) EXPECT_EQ(MixText(phases[i]), c.phases[i]) << c.text;
  }
}

TEST(LoadgenHandle, TakesOneTo64BytesOfHex) {
  std::vector<uint8_t> h;
  ASSERT_TRUE(ParseHandleHex("0000000004030000010200001000000007000000", &h));
  // Two digits make a byte: 40 digits give 20 bytes, and digits 8 to 11, "0403", are bytes 4 and
  // 5.
  EXPECT_EQ(h.size(), 20u);
  EXPECT_EQ(h[4], 0x04);
  EXPECT_EQ(h[5], 0x03);
  // h still holds the 20 bytes from before, so this also shows that a parse replaces the old
  // content instead of adding to it.
  ASSERT_TRUE(ParseHandleHex("aBcD", &h));
  EXPECT_EQ(h, (std::vector<uint8_t>{0xab, 0xcd}));
  // The list has odd digit counts, characters that are not hex digits (the x of "0x00" among them)
  // and 130 digits, which would be 65 bytes. The 128 digits further down are the longest handle
  // taken, 64 bytes.
  for (const std::string& bad : std::vector<std::string>{"", "0", "abc", "zz", "0x00", "00 11",
                                                        std::string(130, 'a')}) {
    EXPECT_FALSE(ParseHandleHex(bad, &h)) << bad;
  }
  EXPECT_TRUE(ParseHandleHex(std::string(128, 'a'), &h));
}

// Runs the parser on words after the program name.
bool Parse(std::vector<std::string> words, LoadOptions* o, std::string* error) {
  // The name goes in before any pointer is taken, because inserting moves the strings. words is a
  // copy, so the parser gets writable text that lives until this function returns.
  words.insert(words.begin(), "nfs_loadgen");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  // As in main, the array ends with a null pointer that the count leaves out: words.size()
  // includes the program name but not the null.
  argv.push_back(nullptr);
  return ParseLoadOptions(static_cast<int>(words.size()), argv.data(), o, error);
}

TEST(LoadgenOptions, ReadsEveryOptionAndDefaultsThreads) {
  LoadOptions o;
  std::string error;
  // The values also have to agree with each other: 1048576 / 65536 is 16 blocks, and a stride of 3
  // shares no factor with 16.
  ASSERT_TRUE(Parse({"--export", "/srv/x", "--host", "10.0.0.1", "--nfs-port", "0",
                     "--mount-port", "20048", "--connections", "12", "--depth", "64",
                     "--duration", "2.5", "--warmup", "0", "--ops", "read*3+write,null",
                     "--size", "65536", "--file", "f.dat", "--file-size", "1048576",
                     "--stable", "file", "--stride", "3", "--user-per-pass", "--user-base", "7000000",
                     "--json"},
                    &o, &error))
      << error;
  EXPECT_EQ(o.exportPath, "/srv/x");
  EXPECT_EQ(o.host, "10.0.0.1");
  EXPECT_EQ(o.nfsPort, 0);
  EXPECT_EQ(o.mountPort, 20048);
  EXPECT_EQ(o.connections, 12);
  EXPECT_EQ(o.depth, 64);
  EXPECT_EQ(o.threads, 8) << "one loop per connection, at most 8";
  EXPECT_DOUBLE_EQ(o.durationSec, 2.5);
  EXPECT_DOUBLE_EQ(o.warmupSec, 0);
  ASSERT_EQ(o.phases.size(), 2u);
  EXPECT_EQ(o.ioSize, 65536u);
  EXPECT_EQ(o.fileName, "f.dat");
  EXPECT_EQ(o.fileSize, 1048576u);
  EXPECT_EQ(o.stable, Stable::kFileSync);
  EXPECT_EQ(o.stride, 3u);
  EXPECT_TRUE(o.userPerPass);
  EXPECT_EQ(o.userBase, 7000000u);
  EXPECT_TRUE(o.json);

  // Parses into the same o on purpose: the stride of 3, the two phases and the user-per-pass flag
  // left by the first call must fall back to their defaults. The 9 threads asked for come down to
  // the 3 connections.
  ASSERT_TRUE(Parse({"--handle", "00", "--connections", "3", "--threads", "9"}, &o, &error));
  EXPECT_EQ(o.threads, 3) << "never more loops than connections";
  EXPECT_EQ(o.phases.size(), 1u);
  EXPECT_EQ(o.phases[0].mix[0].op, Op::kNull);
  EXPECT_EQ(o.stride, 1u) << "sequential unless asked";
  EXPECT_FALSE(o.userPerPass);
}

TEST(LoadgenOptions, RefusesBadInput) {
  // Apart from the cases about --export and --handle themselves, each line has a valid handle, so
  // what follows it is what gets refused. 65536 and 1048577 are each one past a power of two, and
  // a file of 100 bytes does not hold one block of 4096. With 16 blocks a stride of 6 visits 0, 6,
  // 12, 2, 8, 14, 4, 10 and then 0 again.
  const std::vector<std::vector<std::string>> bad = {
      {},                                                  // neither --export nor --handle
      {"--export", "/x", "--handle", "00"},                // both
      {"--export", "relative"},
      {"--handle", "0g"},
      {"--handle", "00", "--depth", "0"},
      {"--handle", "00", "--connections", "-1"},
      {"--handle", "00", "--nfs-port", "65536"},
      {"--handle", "00", "--duration", "0"},
      {"--handle", "00", "--duration", "1s"},
      {"--handle", "00", "--size", "1048577"},
      {"--handle", "00", "--stable", "sync"},
      {"--handle", "00", "--ops", "nope"},
      {"--handle", "00", "--file", "a/b"},
      {"--handle", "00", "--file", ".."},
      {"--handle", "00", "--ops", "read", "--file-size", "100", "--size", "4096"},
      {"--handle", "00", "--stride", "0"},
      {"--handle", "00", "--user-base", "0"},
      // 16 blocks of 65536: an even stride would leave half of them unread
      {"--handle", "00", "--size", "65536", "--file-size", "1048576", "--stride", "6"},
      {"--handle", "00", "--frobnicate"},
      {"--handle", "00", "extra"},
      {"--handle"},
  };
  for (const auto& words : bad) {
    // Fresh in each round, so that a message left by an earlier refusal cannot pass for this
    // one's.
    LoadOptions o;
    std::string error;
    std::string text;
    for (const std::string& w : words) text += w + " ";
    EXPECT_FALSE(Parse(words, &o, &error)) << text;
    EXPECT_FALSE(error.empty()) << text;
  }
  LoadOptions o;
  // Starts out non-empty to show that the parser clears it. False with an empty error is how a
  // caller tells a request for help from a mistake.
  std::string error = "x";
  EXPECT_FALSE(Parse({"--help"}, &o, &error));
  EXPECT_TRUE(error.empty()) << "--help is not an error";
}

// A stride reads every block once per pass, and (the point of it) never two neighbours in turn.
TEST(LoadgenOptions, StridedPassCoversEveryBlockOutOfOrder) {
  struct Case {
    uint64_t blocks, stride;
  };
  // In each pair the stride and the block count share no factor, which is what lets a pass reach
  // every block. The last pair is the smallest file possible, a single block.
  for (const Case& c : std::vector<Case>{{512, 1}, {512, 9}, {7, 3}, {1, 1}}) {
    std::vector<int> seen(c.blocks);
    // Looks at the fourth pass, so n is past the block count and has to wrap. For 7 blocks n runs
    // from 21 to 27.
    for (uint64_t n = 3 * c.blocks; n < 4 * c.blocks; ++n) {
      const uint64_t b = PassBlock(n, c.blocks, c.stride);
      // Stops the test before an index out of range reaches seen.
      ASSERT_LT(b, c.blocks);
      ++seen[b];
      // With stride 1 the next block is the neighbour by design. At the last n the call with n + 1
      // already belongs to the next pass, so the seam between passes is checked too.
      if (c.stride > 1) {
        EXPECT_NE(PassBlock(n + 1, c.blocks, c.stride), (b + 1) % c.blocks) << n;
      }
    }
    // As many ones as blocks means that no block was missed and none was read twice.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(c.blocks))
        << c.blocks << " blocks, stride " << c.stride;
  }
  EXPECT_EQ(PassBlock(1, 512, 9), 9u);
  EXPECT_EQ(PassBlock(57, 512, 9), 1u) << "57 x 9 = 513 wraps to block 1";
}

TEST(LoadgenHistogram, PercentilesWithinOneBucket) {
  LatencyHistogram h;
  EXPECT_EQ(h.Percentile(0.5), 0u) << "empty";
  // 1 us .. 100 ms in 1 us steps.
  for (uint64_t us = 1; us <= 100000; ++us) h.Record(us * 1000);
  EXPECT_EQ(h.Count(), 100000u);
  // The samples are in nanoseconds: the middle of 1 to 100000 us is 50000 us, or 50e6. The
  // histogram keeps buckets, not samples, so an error of 1/64 is allowed, here about 781 us.
  for (const auto& [q, want] : {std::pair{0.5, 50e6}, {0.99, 99e6}, {0.01, 1e6}, {1.0, 100e6}}) {
    const double got = static_cast<double>(h.Percentile(q));
    EXPECT_NEAR(got, want, want / 64) << "q=" << q;
  }
  // Small values have a bucket each.
  LatencyHistogram small;
  // With four samples, 0.5 asks for the second, 0.75 for the third and 1.0 for the last, in
  // ascending order. The results are exact because no two of these values share a bucket.
  for (uint64_t v : {3, 3, 5, 60}) small.Record(v);
  EXPECT_EQ(small.Percentile(0.5), 3u);
  EXPECT_EQ(small.Percentile(0.75), 5u);
  EXPECT_EQ(small.Percentile(1.0), 60u);
}

TEST(LoadgenHistogram, MergeEqualsRecordingEverything) {
  LatencyHistogram a, b, all;
  // The values run 1, 4, 13, 40, 121 and so on. Tripling and adding one flips odd and even, so a
  // and b take turns and each gets values of every size.
  for (uint64_t v = 1; v < 5000000; v = v * 3 + 1) {
    ((v & 1) ? a : b).Record(v);
    all.Record(v);
  }
  // Beyond the top bucket: kept, not out of range.
  a.Record(~uint64_t{0});
  all.Record(~uint64_t{0});
  // The oversized sample went into a before this, so the merge has to cope with a filled top
  // bucket as well.
  a.Merge(b);
  EXPECT_EQ(a.Count(), all.Count());
  for (double q : {0.1, 0.5, 0.9, 0.99, 1.0}) EXPECT_EQ(a.Percentile(q), all.Percentile(q)) << q;
  EXPECT_GE(a.Percentile(1.0), uint64_t{1} << 39) << "saturates in the top bucket";
}

// The exact keys and units scripts read: calls/s over the window, MB/s in 10^6 bytes,
// latencies in microseconds; one line per operation of the phase's mix, in mix order.
TEST(LoadgenFormat, OneLinePerOperationOfThePhase) {
  LoadOptions o;
  o.connections = 8;
  o.depth = 64;
  o.ioSize = 131072;
  std::string error;
  // The phase is parsed from the same text that f.phase carries, so the options and the figures
  // describe the same mix.
  ASSERT_TRUE(ParsePhases("read*3+write", &o.phases, &error));
  PhaseFigures f;
  f.phase = "read*3+write";
  f.seconds = 2;
  OpFigures& read = f.ops[static_cast<int>(Op::kRead)];
  read.calls = 1000;
  read.bytes = 1000 * 131072ull;
  // Half the calls take 100 us and half 2 ms, so the median falls on the last of the fast ones and
  // p99 among the slow ones. They print as 99.8 and 2007.0 because a percentile comes from a
  // bucket and not from the sample itself.
  for (int i = 0; i < 1000; ++i) read.latency.Record(i < 500 ? 100000 : 2000000);
  // WRITE has errors but no calls. It still gets its line, with zeros for the rates and for the
  // percentiles of an empty histogram.
  f.ops[static_cast<int>(Op::kWrite)].errors = 3;
  // The READ figures follow from the 2 seconds: 1000 calls give 500.0 per second, and 131072000
  // bytes give 65.536 MB/s, printed as 65.54.
  EXPECT_EQ(FormatPhase(o, f),
            "phase=read*3+write op=READ conns=8 depth=64 size=131072 seconds=2.000 calls=1000 "
            "calls_per_s=500.0 mb_per_s=65.54 p50_us=99.8 p99_us=2007.0 errors=0\n"
            "phase=read*3+write op=WRITE conns=8 depth=64 size=131072 seconds=2.000 calls=0 "
            "calls_per_s=0.0 mb_per_s=0.00 p50_us=0.0 p99_us=0.0 errors=3\n");
  o.json = true;
  const std::string json = FormatPhase(o, f);
  // Only the READ line is compared. The + 1 keeps its line end in the comparison; with no line end
  // at all, npos + 1 is 0 and the empty result fails the test.
  EXPECT_EQ(json.substr(0, json.find('\n') + 1),
            "{\"phase\":\"read*3+write\",\"op\":\"READ\",\"conns\":8,\"depth\":64,\"size\":131072,"
            "\"seconds\":2.000,\"calls\":1000,\"calls_per_s\":500.0,\"mb_per_s\":65.54,"
            "\"p50_us\":99.8,\"p99_us\":2007.0,\"errors\":0}\n");
}

}  // namespace
}  // namespace qorv::fs::bench
