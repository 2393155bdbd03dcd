/*
 * Exercises the per-cluster option store and ParseClusterOptions, the parser that fills it from
 * key=value tokens. Values go in through a token or SetClusterOption and come back through
 * GetIntValue or IsSecurityEnabled. Each test builds its own mutex and store, so no record carries
 * over from one test to the next. Refusals return 22, and where the wording matters the standard
 * error text is compared as a whole.
 */
#include "fs/common/security/cluster_options.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qorv::fs {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::GetCapturedStderr;

// Each row runs on a fresh store: token for cluster "c1", result, standard error,
// then the option's number as GetIntValue reads it afterwards.
TEST(ClusterOptions, Tokens) {
  struct Case {
    const char* token;
    int rc;
    const char* message;
    ClusterConfKeyType key;
    // A refused value leaves the default in place: 7443 for the port, 0 for a flag. The -1 has two
    // sources: "secure" has no '=' and leaves the store unparsed, while veskPrincipal is a text
    // option with no number to give.
    int value;
  } cases[] = {
      {"secure=true", 0, "", SecurityKey, 1},
      {"SECURE=TRUE", 0, "", SecurityKey, 1},
      {"secure=False", 0, "", SecurityKey, 0},
      {"secure=yes", 22, "Invalid Option secure=yes for cluster: c1\n", SecurityKey, 0},
      {"secure=a=b", 22, "Invalid Option secure=a=b for cluster: c1\n", SecurityKey, 0},
      {"secure", 22, "Invalid Option: secure for cluster: c1\n", SecurityKey, -1},
      {"veskHttpsPort=65535", 0, "", VeskHttpsPortKey, 65535},
      {"veskhttpsport=0", 0, "", VeskHttpsPortKey, 0},
      {"veskHttpsPort=65536", 22, "Invalid Option veskHttpsPort=65536 for cluster: c1\n", VeskHttpsPortKey,
       7443},
      {"veskHttpsPort=-1", 22, "Invalid Option veskHttpsPort=-1 for cluster: c1\n", VeskHttpsPortKey, 7443},
      // Past 32 bits: must not wrap around to 80.
      {"veskHttpsPort=4294967376", 22, "Invalid Option veskHttpsPort=4294967376 for cluster: c1\n",
       VeskHttpsPortKey, 7443},
      {"veskHttpsPort=80abc", 0, "", VeskHttpsPortKey, 80},
      {"veskHttpsPort= +81", 0, "", VeskHttpsPortKey, 81},
      {"veskHttpsPort=", 0, "", VeskHttpsPortKey, 0},
      {"kerberosEnable=true", 0, "", UseKerberoseKey, 1},
      {"disableReplayDetection=TRUE", 0, "", DisableReplayDetectionKey, 1},
      {"disableReplayDetection=1", 22, "Invalid Option disableReplayDetection=1 for cluster: c1\n",
       DisableReplayDetectionKey, 0},
      {"veskPrincipal=", 0, "", VeskPrincipalKey, -1},
      {"veskPrincipal=vesk/host@REALM", 0, "", VeskPrincipalKey, -1},
      {"color=red", 22, "Invalid Option color=red for cluster: c1\n", SecurityKey, 0},
  };
  for (const Case& c : cases) {
    // Declared before the store, so it is destroyed after the store that was given it.
    std::mutex mtx;
    QorvClusterOptions opts(mtx);
    // The parser takes a writable char*, so it gets a copy. c.token stays intact for the failure
    // messages and for the strchr check below.
    std::string token = c.token;
    char name[] = "c1";
    // gtest allows one stderr capture at a time, so each capture has to be fetched before the next
    // one starts.
    CaptureStderr();
    EXPECT_EQ(ParseClusterOptions(opts, name, token.data()), c.rc) << c.token;
    EXPECT_EQ(GetCapturedStderr(), c.message) << c.token;
    // Every token with '=' marks the options parsed, valid or not.
    EXPECT_EQ(opts.IsParsingDone(), strchr(c.token, '=') != nullptr) << c.token;
    // Swallows the message that GetIntValue prints for the row that left the store unparsed.
    // DefaultsAndUnparsedState checks that text.
    CaptureStderr();
    EXPECT_EQ(opts.GetIntValue("c1", c.key), c.value) << c.token;
    GetCapturedStderr();
  }
}

// A record is written once per cluster and key. Setting an equal value again returns 0, a
// different one returns 22, and the first value is still the one read.
TEST(ClusterOptions, FirstValueStays) {
  std::mutex mtx;
  QorvClusterOptions opts(mtx);
  EXPECT_EQ(opts.SetClusterOption("c1", "secure", "true"), 0);
  EXPECT_EQ(opts.SetClusterOption("c1", "secure", "TRUE"), 0);
  CaptureStderr();
  EXPECT_EQ(opts.SetClusterOption("c1", "secure", "false"), 22);
  EXPECT_EQ(GetCapturedStderr(),
            "Invalid Option, record already found, cannot override secure=false for cluster: c1\n");
  // Still true after the refused "false". No SetParsingDone call is needed for this read once
  // SetClusterOption has stored a value.
  EXPECT_TRUE(opts.IsSecurityEnabled("c1"));

  // Strings compare ignoring case too; a different one is refused.
  EXPECT_EQ(opts.SetClusterOption("c1", "veskPrincipal", "Vesk"), 0);
  EXPECT_EQ(opts.SetClusterOption("c1", "veskPrincipal", "vESK"), 0);
  CaptureStderr();
  EXPECT_EQ(opts.SetClusterOption("c1", "veskPrincipal", "other"), 22);
  GetCapturedStderr();
  // Other clusters and other keys are separate records.
  EXPECT_EQ(opts.SetClusterOption("c2", "secure", "false"), 0);
  EXPECT_EQ(opts.SetClusterOption("c1", "kerberosEnable", "true"), 0);
  EXPECT_FALSE(opts.IsSecurityEnabled("c2"));
}

// One rule for cluster names, shared with the cluster file's FindEntry: case is
// ignored, so a cluster found under another spelling is never taken for insecure.
TEST(ClusterOptions, ClusterNamesIgnoreCase) {
  std::mutex mtx;
  QorvClusterOptions opts(mtx);
  // Fatal on failure, because the checks below mean nothing without this record.
  ASSERT_EQ(opts.SetClusterOption("My.Cluster", "secure", "true"), 0);
  EXPECT_TRUE(opts.IsSecurityEnabled("my.cluster"));
  EXPECT_TRUE(opts.IsSecurityEnabled("MY.CLUSTER"));
  // The stored name is a prefix of this one, so a match on the beginning alone would wrongly
  // answer true.
  EXPECT_FALSE(opts.IsSecurityEnabled("my.cluster2"));
  CaptureStderr();
  // A refusal proves that this spelling reached the existing record. Had it made a second record,
  // the call would have returned 0.
  EXPECT_EQ(opts.SetClusterOption("MY.CLUSTER", "secure", "false"), 22);
  GetCapturedStderr();
  EXPECT_TRUE(opts.IsSecurityEnabled("my.cluster"));
}

TEST(ClusterOptions, DefaultsAndUnparsedState) {
  std::mutex mtx;
  QorvClusterOptions opts(mtx);
  CaptureStderr();
  // Before parsing, even an option with a default gives -1, so a caller can tell "not loaded yet"
  // from 7443.
  EXPECT_EQ(opts.GetIntValue("c1", VeskHttpsPortKey), -1);
  // Prints the same GetIntValue message as the line above. The -1 behind it has to come out as
  // false, although it is not zero.
  EXPECT_FALSE(opts.IsSecurityEnabled("c1"));
  EXPECT_EQ(GetCapturedStderr(), "Error: GetIntValue called without parsing Conf file\n"
                                 "Error: GetIntValue called without parsing Conf file\n");
  // Marks the store parsed while it is empty. From here an unknown cluster gets the defaults: 7443
  // for the port, 0 for a flag, and still -1 for the text option.
  opts.SetParsingDone();
  EXPECT_FALSE(opts.IsSecurityEnabled("no.options"));
  EXPECT_EQ(opts.GetIntValue("no.options", VeskHttpsPortKey), 7443);
  EXPECT_EQ(opts.GetIntValue("no.options", UseKerberoseKey), 0);
  EXPECT_EQ(opts.GetIntValue("no.options", VeskPrincipalKey), -1);
}

// The store is never marked parsed here, yet the reads report the null name and not the missing
// parse, so the null check has to come first. IsSecurityEnabled prints one line of its own and
// does not add the one from GetIntValue.
TEST(ClusterOptions, NullArguments) {
  std::mutex mtx;
  QorvClusterOptions opts(mtx);
  char name[] = "c1";
  char token[] = "secure=true";
  CaptureStderr();
  EXPECT_EQ(ParseClusterOptions(opts, nullptr, token), 22);
  EXPECT_EQ(ParseClusterOptions(opts, name, nullptr), 22);
  EXPECT_EQ(opts.SetClusterOption("c1", nullptr, "true"), 22);
  EXPECT_EQ(opts.GetIntValue(nullptr, SecurityKey), -1);
  EXPECT_FALSE(opts.IsSecurityEnabled(nullptr));
  EXPECT_EQ(GetCapturedStderr(),
            "Invalid Option. Either clusterName or Option is NULL\n"
            "Invalid Option. Either clusterName or Option is NULL\n"
            "Invalid Option. Either clusterName or key or value is NULL\n"
            "GetIntValue Error: clusterName is NULL\n"
            "IsSecurityEnabled Error: clusterName is NULL\n");
  // The token held an '=', but a call refused for a null argument does not mark the store parsed.
  EXPECT_FALSE(opts.IsParsingDone());
}

TEST(ClusterOptions, ValueChecks) {
  // OpMaxKeyType is not an option that can hold a value, so any text given with it has to fail.
  EXPECT_FALSE(QorvClusterOptions::IsValidValue(OpMaxKeyType, "x"));
  EXPECT_FALSE(QorvClusterOptions::IsValidValue(SecurityKey, nullptr));
  EXPECT_TRUE(QorvClusterOptions::IsValidValue(VeskPrincipalKey, "anything at all"));
  // The key decides, not the text: "12" would read as a number, but a text option converts to -1.
  EXPECT_EQ(QorvClusterOptions::ConvertValueToInt(VeskPrincipalKey, "12"), -1);
  EXPECT_EQ(QorvClusterOptions::ConvertValueToInt(SecurityKey, "TrUe"), 1);
}

// The store is written by the file reader and read from RPC threads at once.
TEST(ClusterOptions, ConcurrentWritersAndReaders) {
  std::mutex mtx;
  QorvClusterOptions opts(mtx);
  // Done before the threads start, so a reader that runs ahead of the first write gets the default
  // and not the unparsed error.
  opts.SetParsingDone();
  std::thread writer([&] {
    for (int i = 0; i < 200; i++) {
      const std::string name = "c" + std::to_string(i);
      EXPECT_EQ(opts.SetClusterOption(name.c_str(), "secure", "true"), 0);
    }
  });
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      for (int i = 0; i < 200; i++) {
        // Upper-case names send the readers through the case-ignoring comparison while records are
        // being added. The answer depends on timing, so it is not checked.
        opts.IsSecurityEnabled(("C" + std::to_string(i)).c_str());
      }
    });
  }
  // All threads are joined before the final pass, which then has to find all 200 records. A
  // std::thread destroyed while still joinable would end the process.
  writer.join();
  for (auto& t : readers) t.join();
  for (int i = 0; i < 200; i++) EXPECT_TRUE(opts.IsSecurityEnabled(("c" + std::to_string(i)).c_str()));
}

}  // namespace
}  // namespace qorv::fs
