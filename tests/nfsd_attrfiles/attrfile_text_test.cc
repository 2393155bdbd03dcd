// The texts of the special attribute files on their own: the ".dfs_attributes" rendering
// byte for byte, the parser of a written text, the tier command line and the transfer-status
// table, with the NFS status each code becomes.
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "fs/common/ace/ace_utils.h"
#include "fs/nfsd/Shareway.h"
#include "nfsd_attrfiles/ace_names.h"

namespace qorv::fs {
namespace {

namespace kg = kelvgateway;

// The buffer starts out filled with 0xAA and only the first written bytes are returned, so a byte
// that the renderer counts but never stores shows up in the comparison. The function's own return
// value goes to full. It is the length of the whole text and can be larger than written when the
// buffer is too short. A len of 0 passes a null buffer.
std::string Render(const FileAttr& a, size_t len, size_t* full = nullptr) {
  std::string buf(len, '\xAA');
  size_t written = 0;
  const size_t n = Shareway::PopulateDirectoryAttributes(len ? buf.data() : nullptr, len, &a,
                                                         &written);
  if (full != nullptr) *full = n;
  return buf.substr(0, written);
}

FileAttr Lz4Dir() {
  FileAttr a;
  a.compressed = true;
  a.compressorType = 2;
  a.chunksize = 268435456;
  return a;
}

// The expression is stored in postfix form, with each operator after its two operands, whereas the
// rendered text is infix with parentheses.
void AddAce(FileAttr* a, FSAccessType type, const std::string& expr) {
  FileACE* ace = a->aces.add_aces();
  ace->set_accesstype(type);
  ace->set_boolexp(expr);
}

// The text that Lz4Dir() renders to: 49 bytes of comment line, 16 of compression and 20 of chunk
// size make the 85 bytes that the tests expect.
constexpr char kThreeLines[] =
    "# lines beginning with # are treated as comments\nCompression=lz4\nChunkSize=268435456\n";

TEST(DfsText, ThreeLinesWithoutEntries) {
  size_t full = 0;
  EXPECT_EQ(Render(Lz4Dir(), 2048, &full), kThreeLines);
  EXPECT_EQ(full, 85u);
  // The size-only pass measures the same text.
  const FileAttr a = Lz4Dir();
  EXPECT_EQ(Shareway::PopulateDirectoryAttributes(nullptr, 0, &a), 85u);
}

TEST(DfsText, CompressionValues) {
  // The flag decides before the type does: with compressed off, type 2 still shows "false". With
  // it on, type 0 has no name of its own and shows "true".
  struct Case {
    bool compressed;
    uint8_t type;
    const char* shown;
  } cases[] = {{false, 2, "false"}, {true, 0, "true"}, {true, 1, "lzf"}, {true, 3, "zlib"}};
  for (const Case& k : cases) {
    FileAttr a;
    a.compressed = k.compressed;
    a.compressorType = k.type;
    a.chunksize = 65536;
    EXPECT_EQ(Render(a, 2048),
              std::string("# lines beginning with # are treated as comments\nCompression=") +
                  k.shown + "\nChunkSize=65536\n");
  }
}

TEST(DfsText, EntriesFollowTheHeading) {
  test::AceNamesForTest names;
  FileAttr a = Lz4Dir();
  AddAce(&a, AceReadDir, "u:0 g:0 |");
  AddAce(&a, AceLookupDir, "u:0 g:9999 & r:admins |");
  // In the second entry "&" joins u:0 and g:9999 first, then "|" joins that result with r:admins,
  // which gives the nested parentheses. Id 0 is shown by its name, while 9999 stays a number.
  const std::string want = std::string(kThreeLines) +
                           "\n# directory aces\n"
                           "readdir=(u:root | g:root)\n"
                           "lookupdir=((u:root & g:9999) | r:admins)\n";
  size_t full = 0;
  EXPECT_EQ(Render(a, 2048, &full), want);
  EXPECT_EQ(full, want.size());
  EXPECT_EQ(Shareway::PopulateDirectoryAttributes(nullptr, 0, &a), want.size());
  // Entries that do not fit below the buffer's length are left out whole; the length returned
  // is still the whole text's.
  EXPECT_EQ(Render(a, want.size(), &full), kThreeLines);
  EXPECT_EQ(full, want.size());
  // The text must be strictly shorter than the buffer, so one spare byte makes the difference. At
  // exactly want.size() the heading and both entries go together, although the heading and the
  // first entry would have fitted.
  EXPECT_EQ(Render(a, want.size() + 1), want);
}

TEST(DfsParse, AcceptedTexts) {
  struct Case {
    const char* text;
    // The number of setting lines taken, not of distinct settings: a text that names Compression
    // twice and ChunkSize once gives 3. Comment lines and empty lines add nothing.
    int count;
    std::string sattr;  // the expected SetattrMsg, serialized
  };
  // Builds the expected message and serializes it, so one string comparison covers every field at
  // once. A chunk size set for a text that names none would make the strings differ.
  auto msg = [](auto fill) {
    SetattrMsg m;
    fill(&m);
    return m.SerializeAsString();
  };
  // Keys match in any case, and the separator may be "=", "=" with spaces around it, or a space
  // alone. When a key comes twice the later line wins, as in the first text, where "TRUE" only
  // sets the flag and "lz4" then adds type 2.
  const Case cases[] = {
      {"compression=TRUE\nCompression=lz4\nChunkSize=65536\n", 3, msg([](SetattrMsg* m) {
         m->set_cancompress(true);
         m->set_compressortype(2);
         m->set_chunksize(65536);
       })},
      {"COMPRESSION = false", 1, msg([](SetattrMsg* m) { m->set_cancompress(false); })},
      {"Compression=default\n\n\nchunksize 1", 2, msg([](SetattrMsg* m) {
         m->set_cancompress(true);
         m->set_compressortype(0);
         m->set_chunksize(1);
       })},
      {"Compression=zlib", 1, msg([](SetattrMsg* m) {
         m->set_cancompress(true);
         m->set_compressortype(3);
       })},
      // The text as read, without entries, is accepted whole.
      {kThreeLines, 2, msg([](SetattrMsg* m) {
         m->set_cancompress(true);
         m->set_compressortype(2);
         m->set_chunksize(268435456);
       })},
      {"# only\n#comments\n\n", 0, ""},
      {"", 0, ""},
  };
  for (const Case& k : cases) {
    SetattrMsg m;
    EXPECT_EQ(Shareway::ParseDfsAttributes(k.text, strlen(k.text), &m), k.count) << k.text;
    EXPECT_EQ(m.SerializeAsString(), k.sattr) << k.text;
  }
  // The text ends at its length, wherever a NUL or more bytes lie.
  SetattrMsg m;
  // Foo=1 would refuse the text if it were reached, so a count of 1 shows that parsing stops at
  // the NUL, although the length passed covers all 20 bytes.
  const char bytes[] = "ChunkSize=4096\0Foo=1";
  EXPECT_EQ(Shareway::ParseDfsAttributes(bytes, sizeof bytes - 1, &m), 1);
  // 14 is the length of "ChunkSize=4096", so the letters after it must not be read as part of the
  // number.
  EXPECT_EQ(Shareway::ParseDfsAttributes("ChunkSize=4096Foo", 14, &m), 1);
  EXPECT_EQ(m.chunksize(), 4096u);
}

TEST(DfsParse, RefusedTexts) {
  // A line of blanks is refused, unlike the empty lines accepted above. The chunk size must be a
  // positive decimal number without a suffix, and the twenty nines exceed even 64 bits.
  const char* cases[] = {
      "Compression=ZLIB",        // names are matched exactly
      "Compression=Lz4",
      "Compression=snappy",
      "ChunkSize=64k",
      "ChunkSize=",
      "ChunkSize=0",
      "ChunkSize=-65536",
      "ChunkSize=99999999999999999999",
      "Foo=1",
      "Compression",              // no value
      "   ",
      "Compression=lz4\nFoo=1",   // one bad line refuses the whole text
      "readdir=(u:root | g:root)",  // an entry line of the text as read
  };
  for (const char* text : cases) {
    SetattrMsg m;
    EXPECT_EQ(Shareway::ParseDfsAttributes(text, strlen(text), &m), -1) << text;
  }
}

TEST(TierCommand, Lines) {
  // For refused lines only rc is compared; their op and name columns just fill the row. Repeated
  // spaces before the name are skipped, and whatever follows the name, on its line or on later
  // ones, is ignored.
  struct Case {
    std::string text;
    int rc;
    kg::FidTransferOp op;
    const char* name;
  } cases[] = {
      {"offload data.csv", 0, kg::OFFLOAD, "data.csv"},
      {"recall  data.csv extra words\nsecond line", 0, kg::RECALL, "data.csv"},
      {"tierjobstatus f\n", 0, kg::STATUS, "f"},
      {"tierjobabort f", 0, kg::ABORT, "f"},
      {"OFFLOAD data.csv", -1, kg::OFFLOAD, ""},
      {"offload", -1, kg::OFFLOAD, ""},
      {"offload\ndata.csv", -1, kg::OFFLOAD, ""},
      {"", -1, kg::OFFLOAD, ""},
      {"offload a/b", -1, kg::OFFLOAD, ""},
      {"offload .", -1, kg::OFFLOAD, ""},
      {"offload ..", -1, kg::OFFLOAD, ""},
      {"offload " + std::string(4096, 'n'), -1, kg::OFFLOAD, ""},
      {std::string(120, 'o') + " f", -1, kg::OFFLOAD, ""},
  };
  for (const Case& k : cases) {
    // The area holds 4095 characters and the closing NUL, so the row with 4096 letters is refused.
    char name[4096] = "unchanged";
    kg::FidTransferOp op = kg::NONE;
    EXPECT_EQ(Shareway::ParseTierBuffer(k.text.data(), k.text.size(), name, sizeof name, &op),
              k.rc)
        << k.text.substr(0, 40);
    if (k.rc == 0) {
      EXPECT_EQ(op, k.op) << k.text;
      EXPECT_STREQ(name, k.name) << k.text;
    }
  }
  // The longest name that fits its area is taken.
  const std::string longest = "offload " + std::string(4095, 'n');
  static char name[4096];
  kg::FidTransferOp op = kg::NONE;
  EXPECT_EQ(Shareway::ParseTierBuffer(longest.data(), longest.size(), name, sizeof name, &op), 0);
  EXPECT_EQ(strlen(name), 4095u);
}

TEST(TierCommand, TransferStatusToNfsStatus) {
  struct Case {
    int transferStatus;
    nfsstat3 nfs;
  } cases[] = {
      {1, NFS3_OK},          {4, NFS3_OK},           {2, NFS3ERR_IO},       {5, NFS3ERR_IO},
      {9, NFS3ERR_IO},       {3, NFS3ERR_NOENT},     {8, NFS3ERR_NOENT},    {6, NFS3ERR_EXIST},
      {7, NFS3ERR_EXIST},    {10, NFS3ERR_NOTEMPTY}, {11, NFS3ERR_ACCES},   {12, NFS3ERR_IO},
      {0, NFS3ERR_IO},       {99, NFS3ERR_IO},
  };
  for (const Case& k : cases) {
    // The conversion takes two steps, from transfer status to errno and from errno to NFS status.
    // Errno 0 means success and is handled here without the second mapping. Codes outside the
    // known range, such as 0 and 99, must end as NFS3ERR_IO and not as success.
    const int code = Shareway::ErrnoFromTierFileTransferStatus(k.transferStatus);
    EXPECT_EQ(code == 0 ? NFS3_OK : Shareway::MapErrorToNfsStat3(code), k.nfs) << k.transferStatus;
  }
}

}  // namespace
}  // namespace qorv::fs
