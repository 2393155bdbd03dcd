// Ticket files: format, loader stop codes and lines, the store, reloads and the key file.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "baseutils/src/cc/security_helper.h"
#include "fs/common/security/security.h"
#include "tools/sealer.h"

namespace qorv::fs {
namespace {

using test::TicketFileEntry;

// Gives each test a private directory that serves as QORV_HOME, a fresh wrapping key installed
// there and a ticket file path named by QORV_TICKETFILE_LOCATION. Entry and Line build sealed
// text, and Write puts it on disk. From there two routes lead in: Load parses a file straight into
// a store, which Stored then reads, while Lookup asks a Security object, which picks and reloads
// its files itself.
class TicketFileTest : public testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the XXXXXX in place with the name it created.
    char tmpl[] = "/tmp/qorv-ticketfile-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(tmpl));
    dir_ = tmpl;
    // The last argument, 1, overwrites an inherited value, so the test never reads the key or
    // tickets of a real installation.
    setenv("QORV_HOME", dir_.c_str(), 1);
    wrapKey_ = test::RandomKey();
    ASSERT_EQ(0, test::WriteInstallKeyFile(dir_, wrapKey_));
    path_ = dir_ + "/tickets";
    setenv("QORV_TICKETFILE_LOCATION", path_.c_str(), 1);
  }
  // The environment belongs to the whole process, so both variables are removed before the next
  // test runs.
  void TearDown() override {
    unsetenv("QORV_HOME");
    unsetenv("QORV_TICKETFILE_LOCATION");
    const std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(0, system(cmd.c_str()));
  }

  // An entry whose ticket names keyType and carries userKey.
  static TicketFileEntry Entry(const std::string& cluster, int keyType,
                               const std::string& userKey) {
    // The ticket is sealed with a random key that is dropped at once, so nobody can open it. That
    // is enough for tests that look only at the key type and the user key. The expiry, 4000000000,
    // lies in the year 2096 and needs an unsigned 32-bit value.
    return {cluster, test::MakeTicketAndKey(keyType, test::RandomKey(),
                                            test::MakeTicket(500, userKey, 4000000000u))};
  }
  std::string Line(const TicketFileEntry& e) const { return test::TicketFileText(wrapKey_, {e}); }
  std::string Line(const std::string& cluster, const TicketAndKey& tk) const {
    // The line format is the cluster name, one space, the text sealed under the wrapping key and a
    // newline. This overload takes the TicketAndKey directly, so a test can pass one that is
    // deliberately malformed.
    return cluster + " " + test::SealTicketFileEntry(wrapKey_, tk) + "\n";
  }
  void Write(const std::string& text, const std::string& path = "") {
    // A fatal assertion in a helper returns from the helper only. The calling test goes on and
    // fails later on the file's contents.
    ASSERT_EQ(0, test::WriteTextFile(path.empty() ? path_ : path, text));
  }

  // Loads a file into store (sec_'s by default) under the lock, capturing standard error.
  int Load(std::string* err, TicketAndKeyStore* store = nullptr, bool newClusterAdded = false,
           const std::string& path = "") {
    // GoogleTest allows one standard error capture at a time, so a caller must not have one open,
    // and every path from here has to reach GetCapturedStderr.
    testing::internal::CaptureStderr();
    int rc;
    {
      std::lock_guard<std::mutex> lock(security_mtx);
      // sec_ is passed even when another store is filled, so cases with a fresh store still share
      // one Security object.
      rc = (store ? store : &store_)
               ->SetTicketAndKeyFile(&sec_, (path.empty() ? path_ : path).c_str(),
                                     newClusterAdded);
    }
    *err = testing::internal::GetCapturedStderr();
    return rc;
  }
  // The user key stored for (type, cluster), or "" when there is none.
  static std::string Stored(const TicketAndKeyStore& store, int type, const char* cluster) {
    TicketAndKey tk;
    std::lock_guard<std::mutex> lock(security_mtx);
    // Every nonzero code becomes "", so an absent cluster and an invalid type look the same here.
    // Tests that care about the code call the store directly.
    return store.GetTicketAndKeyForCluster(type, cluster, &tk) == 0 ? tk.userkey().key() : "";
  }
  std::string Stored(int type, const char* cluster) const { return Stored(store_, type, cluster); }
  // The user key Security::GetTicketAndKeyForCluster hands out, or "" with *rc set.
  std::string Lookup(Security* sec, ServerKeyType type, const char* cluster, int* rc) {
    TicketAndKey tk;
    // The output is captured only to keep it out of the test log. Unlike Stored, this helper does
    // not take security_mtx.
    testing::internal::CaptureStderr();
    *rc = sec->GetTicketAndKeyForCluster(type, cluster, &tk);
    testing::internal::GetCapturedStderr();
    return *rc == 0 ? tk.userkey().key() : "";
  }

  // path_ is the user ticket file inside dir_. wrapKey_ holds raw key bytes; the key file carries
  // them as 64 hexadecimal digits.
  std::string dir_, path_, wrapKey_;
  Security sec_;
  // Filled by Load and read by Stored. Lookup never sees it, because it asks a Security object
  // instead.
  TicketAndKeyStore store_;
};

TEST_F(TicketFileTest, LoadsEntriesSkippingCommentsAndBlankLines) {
  const std::string ka = test::RandomKey(), kb = test::RandomKey();
  // Covers a comment at the start of a line, an empty line, a line of blanks and a tab, an
  // indented comment, and an entry with white space before its cluster name.
  Write("# written by the test\n\n \t \n  #indented comment\n" + Line(Entry("a", ClusterKey, ka)) +
        "\t " + Line(Entry("b", ServerKey, kb)));
  std::string err;
  ASSERT_EQ(0, Load(&err));
  EXPECT_EQ("", err);
  EXPECT_EQ(ka, Stored(ClusterKey, "a"));
  // Entries are filed under type and cluster together, so the ClusterKey entry of "a" does not
  // answer for ServerKey.
  EXPECT_EQ("", Stored(ServerKey, "a"));
  EXPECT_EQ(kb, Stored(ServerKey, "b"));
}

TEST_F(TicketFileTest, StoringRules) {
  const std::string k1 = test::RandomKey(), k2 = test::RandomKey(), kv = test::RandomKey();
  // Kept apart so that its newline can be cut off and further tokens appended to the same line.
  const std::string last = Line(Entry("a", ServerKey, k2));
  Write(Line(Entry("a", ServerKey, k1)) + last.substr(0, last.size() - 1) + " more tokens\n" +
        Line(Entry("v", VobdUtilKey, kv)) + Line(Entry("e", -1, k1)));
  std::string err;
  ASSERT_EQ(0, Load(&err));
  EXPECT_EQ(k2, Stored(ServerKey, "a")) << "the later line wins; extra tokens are ignored";
  EXPECT_EQ(kv, Stored(ServerKey, "v")) << "VobdUtilKey entries are stored as ServerKey";
  EXPECT_EQ("", Stored(VobdUtilKey, "v"));
  EXPECT_EQ(k1, Stored(VeskKey, "e")) << "an empty descriptor names VeskKey";
  TicketAndKey tk;
  // Taken only after the last call to Stored, which locks the same mutex. A std::mutex is not
  // recursive, so a Stored call below this line would lock it twice.
  std::lock_guard<std::mutex> lock(security_mtx);
  // An out-of-range type gives 22 (EINVAL), while a valid type with an unknown cluster gives 2
  // (ENOENT).
  EXPECT_EQ(22, store_.GetTicketAndKeyForCluster(ServerKeyTypeMax, "a", &tk));
  EXPECT_EQ(2, store_.GetTicketAndKeyForCluster(ServerKey, "zz", &tk));
}

TEST_F(TicketFileTest, BadLinesStopTheLoadKeepingEarlierEntries) {
  const std::string p = path_;
  const std::string decode = "Failed to parse (decode phase) the TicketAndKeyFile entry for file ";
  const std::string noTicketLine = "Failed to parse ticket in the TicketAndKeyFile entry for file ";
  TicketAndKey noTicket;
  // Only the user key is set; the encrypted ticket is left out, so there is no descriptor to take
  // a key type from.
  noTicket.mutable_userkey()->set_key(test::RandomKey());
  TicketAndKey longDescriptor;
  // The first byte announces a descriptor of 9 bytes, but only 2 follow.
  longDescriptor.set_encryptedticket(std::string("\x09\x08\x01", 3));
  struct Case {
    const char* what;
    std::string line;
    int err;
    std::string errText;
  };
  // The decode failures differ in depth. 32 characters decode to 24 bytes, less than the 32 that
  // sealing adds, so the inner code is 9. 60 characters give 45 bytes, which is long enough to
  // try, and decryption then fails with 22. The load returns 9 for both. The bytes 0a 64 decrypt
  // well but announce a protobuf field of 100 bytes that is not there. Only the line without a
  // second token makes the load itself return 22.
  const Case cases[] = {
      {"cluster name alone", "a\n", 22,
       "TicketAndKey file " + p + " parsing failed clusterName a\n"},
      {"32-character entry", "x " + std::string(32, 'A') + "\n", 9, decode + p + " err 9\n"},
      {"sealed under another key",
       test::TicketFileText(test::RandomKey(), {Entry("x", ServerKey, test::RandomKey())}), 9,
       decode + p + " err 22\n"},
      {"damaged entry", "x " + std::string(60, 'A') + "\n", 9, decode + p + " err 22\n"},
      {"not a TicketAndKey",
       "x " + test::SealTicketFileBytes(wrapKey_, std::string("\x0a\x64", 2)) + "\n", 9,
       "Failed to parse (parse protobuf phase) the TicketAndKeyFile entry for file " + p +
           " err 0\n"},
      {"no encrypted ticket", Line("x", noTicket), 9, noTicketLine + p + "\n"},
      {"descriptor longer than the ticket", Line("x", longDescriptor), 9, noTicketLine + p + "\n"},
      {"key type 4", Line(Entry("x", ServerKeyTypeMax, test::RandomKey())), 9,
       "Ticket in the TicketAndKeyFile entry for file " + p + " has key type 4\n"},
  };
  const std::string first = Line(Entry("first", ServerKey, test::RandomKey()));
  const std::string later = Line(Entry("later", ServerKey, test::RandomKey()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new store for each case, so that "first" cannot be left over from the case before.
    TicketAndKeyStore fresh;
    // The bad line stands between two good ones, which shows both halves of the rule: what was
    // read before it stays stored, and nothing after it is read.
    Write(first + c.line + later);
    std::string err;
    EXPECT_EQ(c.err, Load(&err, &fresh));
    EXPECT_EQ(c.errText, err);
    EXPECT_NE("", Stored(fresh, ServerKey, "first"));
    EXPECT_EQ("", Stored(fresh, ServerKey, "later"));
  }
}

TEST_F(TicketFileTest, FilesThatAreRefused) {
  std::string err;
  // 2 is ENOENT. The caller gets the code alone, since a missing ticket file is not reported on
  // standard error.
  EXPECT_EQ(2, Load(&err, nullptr, false, dir_ + "/missing"));
  EXPECT_EQ("", err) << "a missing file prints nothing";

  const std::string text = Line(Entry("a", ServerKey, test::RandomKey()));
  Write(text);
  const std::string refusedLine = "TicketAndKey file " + path_ + " refused: it must be a regular "
                                  "file owned by root or uid " + std::to_string(geteuid()) +
                                  " and not writable by group or others\n";
  struct Case {
    const char* what;
    int mode;
    uid_t owner;
    int err;
  };
  // Reading by others is allowed for a ticket file, because its entries are sealed; writing by
  // group or others is not. WrappingKeyFile shows the stricter rule for the key itself.
  const Case cases[] = {
      {"owner-only", 0600, 0, 0},
      {"readable by all", 0644, 0, 0},
      {"group-writable", 0620, 0, 22},
      {"writable by others", 0602, 0, 22},
      {"owned by another user", 0600, 4242, 22},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, chmod(path_.c_str(), static_cast<mode_t>(c.mode)));
    // Giving the file to another uid needs root privileges, so this test has to run as root. Mode
    // and owner are both set for every case, so nothing carries over from the previous one.
    ASSERT_EQ(0, chown(path_.c_str(), c.owner, 0));
    TicketAndKeyStore fresh;
    EXPECT_EQ(c.err, Load(&err, &fresh));
    EXPECT_EQ(c.err == 0 ? "" : refusedLine, err);
  }

  const std::string link = dir_ + "/link";
  // The last case left the file owned by uid 4242. Owner and mode are put right again so that the
  // symbolic link is the only reason left to refuse.
  ASSERT_EQ(0, chown(path_.c_str(), 0, 0));
  ASSERT_EQ(0, chmod(path_.c_str(), 0600));
  ASSERT_EQ(0, symlink(path_.c_str(), link.c_str()));
  EXPECT_EQ(22, Load(&err, nullptr, false, link));
  EXPECT_EQ("TicketAndKey file " + link + " refused: it is a symbolic link\n", err);

  const std::string fifo = dir_ + "/fifo";
  // A plain open of a FIFO for reading blocks until a writer appears. No writer ever comes here,
  // so a loader that waited would hang the test instead of failing it.
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  EXPECT_EQ(22, Load(&err, nullptr, false, fifo)) << "refused without waiting for a writer";
  EXPECT_EQ(22, Load(&err, nullptr, false, dir_)) << "a directory";
}

TEST_F(TicketFileTest, WrappingKeyFile) {
  // This file stays good throughout; only the key file changes from case to case.
  Write(Line(Entry("a", ServerKey, test::RandomKey())));
  const std::string keyPath = dir_ + "/conf/ticketfile.key";
  const std::string hex = test::ToHex(wrapKey_);
  struct Case {
    const char* what;
    std::string text;
    int mode;
    uid_t owner;
    int err;
  };
  std::string upper = hex;
  for (char& ch : upper) ch = static_cast<char>(toupper(ch));
  // The accepted form is exactly 64 hexadecimal digits in either case, with at most one newline
  // after them, readable by the owner alone. A well-formed but wrong key passes these checks and
  // fails only when the entry is decrypted, hence 9 instead of 22.
  const Case cases[] = {
      {"digits and a newline", hex + "\n", 0600, 0, 0},
      {"digits alone", hex, 0400, 0, 0},
      {"upper-case digits", upper, 0600, 0, 0},
      {"readable by group", hex + "\n", 0640, 0, 22},
      {"readable by others", hex + "\n", 0604, 0, 22},
      {"owned by another user", hex + "\n", 0600, 4242, 22},
      {"63 digits", hex.substr(1) + "\n", 0600, 0, 22},
      {"65 digits", hex + "0\n", 0600, 0, 22},
      {"two newlines", hex + "\n\n", 0600, 0, 22},
      {"not hexadecimal", "g" + hex.substr(1) + "\n", 0600, 0, 22},
      {"the wrong key", test::ToHex(test::RandomKey()) + "\n", 0600, 0, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(0, test::WriteTextFile(keyPath, c.text, c.mode));
    ASSERT_EQ(0, chown(keyPath.c_str(), c.owner, 0));
    TicketAndKeyStore fresh;
    std::string err;
    EXPECT_EQ(c.err, Load(&err, &fresh));
    EXPECT_EQ(c.err == 0, err.empty()) << err;
    // Code 22 comes from the key file itself, so the message must name it. With 9 the complaint is
    // about the ticket file.
    if (c.err == 22) {
      EXPECT_NE(std::string::npos, err.find(keyPath)) << err;
    }
    EXPECT_EQ(std::string::npos, err.find(hex)) << "the key is never printed";
  }
  unlink(keyPath.c_str());
  std::string err;
  EXPECT_EQ(22, Load(&err));
  EXPECT_EQ("Unable to open the ticket file key " + keyPath + ": No such file or directory\n", err);
}

TEST_F(TicketFileTest, CurrentTicketFileIsReloadedWhenItChanges) {
  const std::string k1 = test::RandomKey(), k2 = test::RandomKey(), k3 = test::RandomKey();
  Write(Line(Entry("c", ServerKey, k1)));
  int rc = -1;
  EXPECT_FALSE(sec_.IsTicketFileUpdated()) << "no current ticket file yet";
  // The first lookup chooses the user ticket file (QORV_TICKETFILE_LOCATION) and loads it.
  EXPECT_EQ(k1, Lookup(&sec_, ServerKey, "c", &rc));
  EXPECT_FALSE(sec_.IsTicketFileUpdated());

  // A new version in the same second and of the same size is still seen (nanoseconds).
  struct stat st;
  // The old times are read before the rewrite, because the new version gets them back with a
  // difference of one nanosecond.
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  Write(Line(Entry("c", ServerKey, k2)));
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  // The remainder keeps the field valid: 999999999 + 1 wraps to 0 instead of the illegal
  // 1000000000. Either way the value differs from the old one.
  times[1].tv_nsec = (st.st_mtim.tv_nsec + 1) % 1000000000;
  ASSERT_EQ(0, utimensat(AT_FDCWD, path_.c_str(), times, 0));
  EXPECT_TRUE(sec_.IsTicketFileUpdated());
  EXPECT_EQ(k2, Lookup(&sec_, ServerKey, "c", &rc));
  EXPECT_FALSE(sec_.IsTicketFileUpdated());

  // A broken version fails the lookup and is retried until it is mended.
  ASSERT_EQ(0, stat(path_.c_str(), &st));
  Write("c\n");
  EXPECT_TRUE(sec_.IsTicketFileUpdated());
  EXPECT_EQ("", Lookup(&sec_, ServerKey, "c", &rc));
  // The loader answers 22 for a lone cluster name, but the lookup reports 2. The k2 stored earlier
  // is not handed out while the current file is broken.
  EXPECT_EQ(2, rc);
  EXPECT_TRUE(sec_.IsTicketFileUpdated()) << "a failed load is retried";
  Write(Line(Entry("c", ServerKey, k3)));
  EXPECT_EQ(k3, Lookup(&sec_, ServerKey, "c", &rc));
  EXPECT_FALSE(sec_.IsTicketFileUpdated());

  // A lookup that misses reloads (nothing changed) and then reports 2; type 4 gives 22.
  EXPECT_EQ("", Lookup(&sec_, ServerKey, "nope", &rc));
  EXPECT_EQ(2, rc);
  EXPECT_EQ("", Lookup(&sec_, ServerKeyTypeMax, "c", &rc));
  EXPECT_EQ(22, rc);
  // A vanished file is treated differently from a broken one: no change is seen, so the lookup is
  // answered from the store.
  unlink(path_.c_str());
  EXPECT_FALSE(sec_.IsTicketFileUpdated()) << "a file that cannot be stat'ed is not updated";
  EXPECT_EQ(k3, Lookup(&sec_, ServerKey, "c", &rc)) << "stored entries stay";
}

TEST_F(TicketFileTest, UserTicketPathTooLongFailsTheLookup) {
  // 300 characters do not fit the path buffer. The lookup fails with 2 and no file becomes the
  // current one, so there is nothing to watch afterwards.
  setenv("QORV_TICKETFILE_LOCATION", std::string(300, 'p').c_str(), 1);
  int rc = -1;
  EXPECT_EQ("", Lookup(&sec_, ServerKey, "c", &rc));
  EXPECT_EQ(2, rc);
  EXPECT_FALSE(sec_.IsTicketFileUpdated());
}

TEST_F(TicketFileTest, ServerTicketFileEntriesAreAddedNotReplaced) {
  const std::string server = dir_ + "/conf/qorvserverticket";
  char path[SecurityHelper::kPathMax];
  ASSERT_EQ(0, SecurityHelper::GetServerTicketFileLocation(path, sizeof(path)));
  EXPECT_EQ(server, path);

  const std::string ka = test::RandomKey(), kb = test::RandomKey(), kNew = test::RandomKey();
  const std::string kv = test::RandomKey(), kv2 = test::RandomKey();
  Write(Line(Entry("a", ServerKey, ka)) + Line(Entry("v", VobdUtilKey, kv)), server);
  ASSERT_EQ(0, SecurityHelper::AddNewQorvServerTicketEntries());
  // The second version changes the key of "a", adds "b" and changes the key of "v", one line for
  // each outcome checked below.
  Write(Line(Entry("a", ServerKey, kNew)) + Line(Entry("b", ServerKey, kb)) +
            Line(Entry("v", VobdUtilKey, kv2)),
        server);
  ASSERT_EQ(0, SecurityHelper::AddNewQorvServerTicketEntries());

  // The SecurityHelper calls take no Security argument and work on the process-wide instance, so
  // the lookups go there and not to sec_.
  Security* sec = Security::GetSecurityInstance();
  int rc = -1;
  EXPECT_EQ(ka, Lookup(sec, ServerKey, "a", &rc)) << "an entry already stored stays";
  EXPECT_EQ(kb, Lookup(sec, ServerKey, "b", &rc)) << "a new cluster is added";
  EXPECT_EQ(kv2, Lookup(sec, ServerKey, "v", &rc))
      << "VobdUtilKey entries are looked for under their own type, so never found present";

  // Loading it in full makes it the current ticket file, watched for changes.
  EXPECT_FALSE(sec->IsTicketFileUpdated());
  // Unlike the adding call, a full load replaces what is stored, so "a" now has kNew.
  ASSERT_EQ(0, SecurityHelper::LoadQorvServerTicketEntries());
  EXPECT_EQ(kNew, Lookup(sec, ServerKey, "a", &rc));
  EXPECT_FALSE(sec->IsTicketFileUpdated());
  Write(Line(Entry("a", ServerKey, ka)), server);
  EXPECT_TRUE(sec->IsTicketFileUpdated());
  EXPECT_EQ(ka, Lookup(sec, ServerKey, "a", &rc));

  // With a home of 300 characters the path cannot fit in the buffer, and the call returns 28
  // (ENOSPC).
  setenv("QORV_HOME", std::string(300, 'h').c_str(), 1);
  EXPECT_EQ(28, SecurityHelper::GetServerTicketFileLocation(path, sizeof(path)))
      << "a cut path would name another file";
}

TEST_F(TicketFileTest, ClientModeStartUpAndKeyRefresh) {
  // The gateway's start-up on a secure cluster: load the user ticket file as the current one,
  // take the user's ticket of the default cluster and install its key as the server key.
  ASSERT_EQ(0, sec_.GetClusterOptions().SetClusterOption("dflt", "secure", "true"));
  ASSERT_TRUE(sec_.IsSecurityEnabled("dflt"));
  const std::string userKey1 = test::RandomKey();
  // The ticket is sealed with the same user key that it carries. That is what lets the user's key,
  // once installed as the server key, open tickets sealed with it.
  Write(Line({"dflt", test::MakeTicketAndKey(ServerKey, userKey1,
                                             test::MakeTicket(1000, userKey1, 4000000000u))}));
  // Used both for the first start and for the refresh. The lookup reloads a changed ticket file by
  // itself, so running the same two steps again is enough to pick up a new key. If the lookup
  // fails, SetKey is skipped and the installed key stays.
  auto startUp = [&] {
    TicketAndKey mine;
    int rc = sec_.GetTicketAndKeyForCluster(ServerKey, "dflt", &mine);
    if (rc == 0) rc = sec_.SetKey(ServerKey, mine.userkey());
    return rc;
  };
  char path[1024];
  ASSERT_EQ(0, sec_.GetUserTicketAndKeyFileLocation(path, sizeof(path)));
  {
    // LoadTicketFileAsCurrentLockTaken expects its caller to hold security_mtx. The block releases
    // it before startUp runs.
    std::lock_guard<std::mutex> lock(security_mtx);
    ASSERT_EQ(0, sec_.LoadTicketFileAsCurrentLockTaken(path));
  }
  ASSERT_EQ(0, startUp());

  // A peer's ticket sealed with the user's key is accepted; one sealed otherwise is not.
  auto present = [&](const std::string& sealer) {
    // The client address passed below is 0, which skips the address check, so the result depends
    // on the sealing key alone.
    const std::string t =
        test::SealTicket(ServerKey, sealer, test::MakeTicket(9, "k", 4000000000u));
    Ticket out;
    testing::internal::CaptureStderr();
    const int rc =
        sec_.DecryptTicket(reinterpret_cast<const uint8_t*>(t.data()), static_cast<int>(t.size()),
                           &out, 0);
    testing::internal::GetCapturedStderr();
    return rc;
  };
  EXPECT_EQ(0, present(userKey1));

  // The 30-second check sees the renewed file and installs the new key.
  const std::string userKey2 = test::RandomKey();
  Write(Line({"dflt", test::MakeTicketAndKey(ServerKey, userKey2,
                                             test::MakeTicket(1000, userKey2, 4000000000u))}));
  ASSERT_TRUE(sec_.IsTicketFileUpdated());
  ASSERT_EQ(0, startUp());
  EXPECT_FALSE(sec_.IsTicketFileUpdated());
  EXPECT_EQ(0, present(userKey2));
  // Installing the new key replaced the old one, so a peer still using userKey1 is refused.
  EXPECT_EQ(22, present(userKey1));
}

// Runs cmd and returns its standard output.
std::string RunTool(const std::string& cmd, int* status) {
  // Only standard output is collected; standard error goes where the test's own goes. *status is
  // the raw wait status from pclose, so 0 means a clean exit and other values need WEXITSTATUS. It
  // is -1 if the command could not be started.
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  size_t n;
  while (p != nullptr && (n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  *status = p != nullptr ? pclose(p) : -1;
  return out;
}

TEST_F(TicketFileTest, SealerToolWritesFilesTheGatewayLoads) {
  const std::string tool = QORV_SEALER;
  const std::string keyPath = dir_ + "/conf/ticketfile.key";
  int status = -1;
  const std::string hex = RunTool(tool + " keyfile " + keyPath, &status);
  ASSERT_EQ(0, status);
  // 64 hexadecimal digits and a newline.
  ASSERT_EQ(65u, hex.size());
  const std::string printed =
      RunTool(tool + " ticketfile --keyfile " + keyPath + " --out " + path_ +
                  " --cluster c1 --uid 77 --ttl 3600 --ip 10.0.0.1 --cluster c2 --type 2",
              &status);
  ASSERT_EQ(0, status);
  // The field widths in the sscanf below are one less than these sizes, which leaves room for the
  // terminating zero.
  char c1[8], c2[8], user1[65], server1[65], user2[65], server2[65];
  int t1 = -1, t2 = -1;
  // Eight fields make two groups of four: cluster, key type, user key and server key. Type 1 is
  // what the tool uses for c1, which was given no --type.
  ASSERT_EQ(8, sscanf(printed.c_str(), "%7s %d %64s %64s %7s %d %64s %64s", c1, &t1, user1,
                      server1, c2, &t2, user2, server2))
      << printed;
  EXPECT_EQ(1, t1);
  EXPECT_EQ(2, t2);
  EXPECT_STREQ(user1, server1) << "by default a ticket is sealed with its own user key";

  std::string err;
  ASSERT_EQ(0, Load(&err)) << err;
  std::string userKey, serverKey;
  ASSERT_TRUE(test::FromHex(user1, &userKey));
  ASSERT_TRUE(test::FromHex(server1, &serverKey));
  EXPECT_EQ(userKey, Stored(ServerKey, "c1"));
  EXPECT_NE("", Stored(ServerKey, "c2")) << "VobdUtilKey stored as ServerKey";

  // The sealed ticket opens with the server key and carries what was asked for.
  TicketAndKey tk;
  {
    // Stored returns the user key only, and the sealed ticket is needed here, so the store is read
    // directly.
    std::lock_guard<std::mutex> lock(security_mtx);
    ASSERT_EQ(0, store_.GetTicketAndKeyForCluster(ServerKey, "c1", &tk));
  }
  Key k;
  k.set_key(serverKey);
  ASSERT_EQ(0, sec_.SetKey(ServerKey, k));
  Ticket t;
  const std::string& sealed = tk.encryptedticket();
  ASSERT_EQ(0, sec_.DecryptTicket(reinterpret_cast<const uint8_t*>(sealed.data()),
                                  static_cast<int>(sealed.size()), &t, 0x0A000001));
  EXPECT_EQ(77u, t.usercreds().uid());
  EXPECT_EQ(userKey, t.userkey().key());

  RunTool(tool + " ticketfile --out x 2>/dev/null", &status);
  EXPECT_EQ(2, WEXITSTATUS(status)) << "usage errors exit with 2";
}

TEST(TicketFileFormat, DecodedLength) {
  // Same length, different padding.
  const std::string none(44, 'A');
  const std::string one = std::string(43, 'A') + "=";
  const std::string two = std::string(42, 'A') + "==";
  // 44 characters are 11 groups of 4, so 33 bytes, less one for each "=". The 32 bytes that
  // sealing adds are then taken off, leaving 1, 0 and -1. The result can be negative, so callers
  // must check it before using it as a size.
  EXPECT_EQ(33 - 32, Security::GetDecodedLengthForKeyFileData(none.data(), 44));
  EXPECT_EQ(32 - 32, Security::GetDecodedLengthForKeyFileData(one.data(), 44));
  EXPECT_EQ(31 - 32, Security::GetDecodedLengthForKeyFileData(two.data(), 44));
  // Empty input gives 0, not -32.
  EXPECT_EQ(0, Security::GetDecodedLengthForKeyFileData("", 0));

  Key wrap;
  wrap.set_key(test::RandomKey());
  const std::string entry = test::SealTicketFileBytes(wrap.key(), std::string(40, 'z'));
  uint8_t out[64];
  int len = -1;
  // The plaintext has 40 bytes, so 39 is one too few and gives 28 (ENOSPC). The next call shows
  // that exactly 40 is enough.
  EXPECT_EQ(28, Security::DecodeDataFromKeyFile(wrap, entry.data(), static_cast<int>(entry.size()),
                                                out, 39, &len));
  ASSERT_EQ(0, Security::DecodeDataFromKeyFile(wrap, entry.data(),
                                               static_cast<int>(entry.size()), out, 40, &len));
  EXPECT_EQ(40, len);
  EXPECT_EQ(std::string(40, 'z'), std::string(reinterpret_cast<char*>(out), 40));
  // Characters outside the alphabet are skipped.
  std::string spaced = entry.substr(0, 10) + "\r*" + entry.substr(10);
  ASSERT_EQ(0, Security::DecodeDataFromKeyFile(wrap, spaced.data(),
                                               static_cast<int>(spaced.size()), out, 64, &len));
  EXPECT_EQ(40, len);
}

}  // namespace
}  // namespace qorv::fs
