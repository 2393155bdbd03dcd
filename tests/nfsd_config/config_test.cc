// The configuration file reader: line format, key matching, getters, and the limits each key's
// value is brought into.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fs/nfsd/config/Config.h"
#include "trace/trace_test_util.h"

namespace qorv::fs {
namespace {

// The settings live in Config's static state, not in the fixture, so a value read by one test
// could show in the next. Each test therefore reads a file of its own first, and relies on Setup
// dropping whatever was stored before.
class ConfigTest : public ::testing::Test {
 protected:

  // Writes text as the file, reads it, and returns what the reader printed.
  std::string Load(const std::string& text) {
    // Mode "w" empties the file, so a second Load in the same test leaves nothing of the first
    // text. No line end is added here, which lets a case test an unfinished last line.
    FILE* f = fopen(path_.c_str(), "w");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    testing::internal::CaptureStdout();
    Config::Setup(path_.c_str());
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
  }

  test::TempDir dir_;
  // Initialized from dir_, so it must stay declared after it: members are constructed in
  // declaration order.
  const std::string path_ = dir_.Path("shareway.conf");
};

TEST_F(ConfigTest, KeyAndValueForms) {
  struct Case {
    const char* text;
    int key;
    int want;
  };
  // Blanks and '=' both separate, in runs of any mix: "NUMRPCTHREADS==  3   " gives the key,
  // matched without regard to case, and 3. A repeated key keeps its last value. Digits are read up
  // to the first other character, so "30abc" is 30 and "x" is 0, which still counts as set.
  const Case cases[] = {
      {"NumRpcThreads=3\n", Config::NumRpcThreads, 3},
      {"NumRpcThreads 3\n", Config::NumRpcThreads, 3},
      {"numrpcthreads = 3\n", Config::NumRpcThreads, 3},
      {"NUMRPCTHREADS==  3   \n", Config::NumRpcThreads, 3},
      {"DrCacheSize 100000 #not-a-comment\n", Config::DrCacheSize, 100000},
      {"DrCacheSize 1000\nDrCacheSize 2000\n", Config::DrCacheSize, 2000},
      {"compthreads 2", Config::CompThreads, 2},        // no line end: the 2 is kept
      {"compthreads 4\r\n", Config::CompThreads, 4},     // "\r\n" line ends
      {"DrCacheTimeout 30abc\n", Config::DrCacheTimeout, 30},
      {"MinLenForDeserialization x\n", Config::MinLenForDeserialization, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Load(c.text), "");
    // No case wants -7, so a key that was not stored fails here instead of passing by its
    // fallback.
    EXPECT_EQ(Config::GetIntOption(c.key, -7), c.want);
  }
}

TEST_F(ConfigTest, LinesThatAreSkippedOrRefused) {
  struct Case {
    const char* text;
    const char* printed;
  };
  // A key without a value is reported with its trailing blanks cut off. The tab line fails the
  // same way: it is one long key with no value, and the message keeps the tab. '#' starts a
  // comment only in the first column.
  const Case cases[] = {
      {"DrCacheSize\n", "Failed to parse: DrCacheSize\n"},
      {"DrCacheSize   \n", "Failed to parse: DrCacheSize\n"},
      {"loglevel\tdebug\n", "Failed to parse: loglevel\tdebug\n"},  // a tab does not separate
      {"# DrCacheSize 5\n", ""},                                      // a comment
      {"  # DrCacheSize 5\n", ""},            // not a comment: the unknown key "#" is ignored
      {"Bogus 5\n\n\n", ""},                  // unknown keys and empty lines, silently
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Load(c.text), c.printed);
    EXPECT_EQ(Config::GetIntOption(Config::DrCacheSize, -1), -1);
    EXPECT_STREQ(Config::GetStringOption(Config::LogLevel, "info"), "info");
  }
}

TEST_F(ConfigTest, MissingFileLeavesDefaults) {
  // Stores 5 first, so that the fallback read at the end proves the failed Setup cleared it.
  Load("DrCacheSize 5\n");
  unlink(path_.c_str());
  // Captured by hand, because Load would create the file again.
  testing::internal::CaptureStdout();
  Config::Setup(path_.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "error opening config file: " + path_ + ", No such file or directory\n");
  EXPECT_EQ(Config::GetIntOption(Config::DrCacheSize, 614400), 614400);
}

TEST_F(ConfigTest, TypedGetters) {
  Load("WindowsAceSupport TRUE\nLocalReadWrite yes\nCompression false\n"
       "ramfssize 0\nDrCacheTimeoutOpt 0.25\nramfsmntdir /mnt/ram\n");
  EXPECT_EQ(Config::GetBooleanOption(Config::WindowsAceSupport, 0), 1);
  // "yes" is set but is not "true", so it reads as 0 and the fallback of 1 is not used.
  EXPECT_EQ(Config::GetBooleanOption(Config::LocalReadWrite, 1), 0);
  EXPECT_EQ(Config::GetBooleanOption(Config::Compression, -1), 0);
  EXPECT_EQ(Config::GetBooleanOption(Config::ChunkSize, -1), -1);  // not set
  EXPECT_EQ(Config::GetBooleanOption(Config::MaxKey, 7), 7);       // not a key
  // A stored zero differs from an unset key: the fallback 0.1 must not appear.
  EXPECT_EQ(Config::GetDoubleOption(Config::RamfsSize, 0.1), 0.0);
  EXPECT_EQ(Config::GetDoubleOption(Config::DrCacheTimeoutOpt, 0.5), 0.25);
  EXPECT_STREQ(Config::GetStringOption(Config::RamfsMntDir, "/ramfs/qorv"), "/mnt/ram");
  EXPECT_EQ(Config::GetIntOption(Config::ChunkSize, -1), -1);

  // A carriage return left on the value would make it "true\r", which would read as 0.
  Load("WindowsAceSupport true\r\n");
  EXPECT_EQ(Config::GetBooleanOption(Config::WindowsAceSupport, 0), 1);

  const std::string longDir = "/" + std::string(300, 'd');
  // 301 characters must come back whole, not cut to a fixed buffer.
  Load("ramfsmntdir " + longDir + "\n");
  EXPECT_EQ(Config::GetStringOption(Config::RamfsMntDir, ""), longDir);

  EXPECT_EQ(Config::GetKeyIndex("USE32BITFILEID"), Config::Use32BitFileId);
  // One letter short of a real key: the whole name has to match, and MaxKey means none did.
  EXPECT_EQ(Config::GetKeyIndex("compthread"), Config::MaxKey);
}

// Out-of-range values become the nearest usable one, with a line saying so; in-range ones stay.
TEST_F(ConfigTest, ValuesAreBroughtIntoRange) {
  struct Case {
    const char* text;
    int key;
    double want;
    bool reported;
  };
  // Values on a bound, such as 33554431, pass without a report. 99999999999 does not fit an int
  // and must stop at 2147483647 instead of wrapping. NaN has no nearest value and becomes the
  // lower bound, 0.
  const Case cases[] = {
      {"DrCacheSize 0", Config::DrCacheSize, 1, true},
      {"DrCacheSize -5", Config::DrCacheSize, 1, true},
      {"DrCacheSize 99999999", Config::DrCacheSize, 33554431, true},
      {"DrCacheSize 33554431", Config::DrCacheSize, 33554431, false},
      {"compthreads 9", Config::CompThreads, 5, true},
      {"compthreads -1", Config::CompThreads, 0, true},
      {"compthreads 0", Config::CompThreads, 0, false},
      {"NumRpcThreads 5", Config::NumRpcThreads, 5, false},  // start-up's own rule applies
      {"NumRpcThreads -1", Config::NumRpcThreads, -1, false},
      {"NumRpcThreads 99999999999", Config::NumRpcThreads, 2147483647, true},
      {"HeartBeatIntervalMilliSec 500", Config::HeartBeatIntervalMilliSec, 1000, true},
      {"HeartBeatIntervalMilliSec 1500", Config::HeartBeatIntervalMilliSec, 1500, false},
      {"ChunkSize 100", Config::ChunkSize, 65536, true},
      {"ChunkSize 8388608", Config::ChunkSize, 8388608, false},
      {"ChunkSize 99999999999", Config::ChunkSize, 2147483647, true},
      {"AutoRefreshExportsTimeInterval 100000", Config::AutoRefreshExportsTimeInterval, 35791,
       true},
      {"MaxLogFileSize 0", Config::MaxLogFileSize, 1, true},
      {"DrCacheTimeout -3", Config::DrCacheTimeout, 0, true},
      {"use32BitFileid -1", Config::Use32BitFileId, -1, false},
      {"ramfssize 2", Config::RamfsSize, 1, true},
      {"ramfssize -0.5", Config::RamfsSize, 0, true},
      {"ramfssize nan", Config::RamfsSize, 0, true},
      {"DrCacheTimeoutOpt 1.5", Config::DrCacheTimeoutOpt, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string printed = Load(std::string(c.text) + "\n");
    EXPECT_EQ(!printed.empty(), c.reported) << printed;
    if (c.reported) {
      // Tells a range report from a parse failure, which also prints.
      EXPECT_NE(printed.find("outside"), std::string::npos) << printed;
    }
    // These two hold fractions; the int getter would hide a wrong one.
    if (c.key == Config::RamfsSize || c.key == Config::DrCacheTimeoutOpt) {
      EXPECT_EQ(Config::GetDoubleOption(c.key, -9), c.want);
    } else {
      EXPECT_EQ(Config::GetIntOption(c.key, -9), static_cast<int>(c.want));
    }
  }
  // The loop looks for one word only, so the full wording is checked once here.
  EXPECT_EQ(Load("DrCacheSize 0\n"), "Value 0 of DrCacheSize is outside 1..33554431, using 1\n");
}

}  // namespace
}  // namespace qorv::fs
