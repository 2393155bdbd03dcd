/*
 * Checks how access expressions in postfix form, such as "u:0 g:0 |", are validated and rendered
 * as infix text. The fixture swaps the user and group lookups for fakes, so the results do not
 * depend on the accounts of the host. Expressions go through Infix, which turns a refusal into a
 * marker string and frees the rendered text. Further tests call the token rendering, the name
 * lookups and the token list directly.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "fs/common/ace/ace_evaluator.h"
#include "fs/common/ace/ace_utils.h"

namespace qorv::fs {
namespace {

const std::string kLongName(300, 'l');  // needs more than the first 256-byte buffer

// Copies `name` into the caller's buffer as the reentrant calls do, or ERANGE.
template <typename Entry>
int Fill(Entry* entry, char** nameField, const std::string& name, char* buf, size_t len, Entry** result) {
  // The terminating NUL counts too: kLongName needs 301 bytes, so a 256-byte buffer gets ERANGE
  // and the caller must retry with a larger one.
  if (name.size() + 1 > len) return ERANGE;
  memcpy(buf, name.c_str(), name.size() + 1);
  *nameField = buf;
  *result = entry;
  return 0;
}

// Users: 0 root, 1000 a 300-character name, 77 a failing lookup; groups: 0 root.
int FakeUser(uid_t uid, struct passwd* pw, char* buf, size_t len, struct passwd** result) {
  *result = nullptr;
  if (uid == 0) return Fill(pw, &pw->pw_name, "root", buf, len, result);
  if (uid == 1000) return Fill(pw, &pw->pw_name, kLongName, buf, len, result);
  if (uid == 77) return EIO;
  // An unknown user is success with a null *result, as getpwuid_r reports it; 54321 therefore
  // renders as its number.
  return 0;
}

int FakeGroup(gid_t gid, struct group* gr, char* buf, size_t len, struct group** result) {
  *result = nullptr;
  if (gid == 0) return Fill(gr, &gr->gr_name, "root", buf, len, result);
  return 0;
}

class AceTest : public ::testing::Test {
 protected:
  // SetNameLookupForTest returns the lookup it replaces; TearDown puts that back so that the fakes
  // do not outlast the test.
  void SetUp() override { previous_ = AceUtils::SetNameLookupForTest({FakeUser, FakeGroup}); }
  void TearDown() override { AceUtils::SetNameLookupForTest(previous_); }

  // The rendering, or "<invalid>" when ToInfix refuses (then *out must be untouched).
  static std::string Infix(const std::string& expr) {
    // Pointing out at a local makes a write on the refusal path visible, even a write of null.
    char sentinel = 0;
    char* out = &sentinel;
    if (AceUtils::ToInfix(StringRef(expr.data(), expr.size()), &out) != 0) {
      EXPECT_EQ(out, &sentinel) << expr;
      return "<invalid>";
    }
    std::string s(out);
    free(out);
    return s;
  }

  AceNameLookup previous_;
};

TEST_F(AceTest, Renderings) {
  struct Case {
    std::string expr;
    std::string infix;
  } cases[] = {
      {"u:0", "u:root"},
      {"u:54321", "u:54321"},
      {"u:0 g:0 |", "(u:root | g:root)"},
      {"u:0 g:9999 & r:admins |", "((u:root & g:9999) | r:admins)"},
      {"u:0 !", "!u:root"},
      {"u:0 g:0 & !", "!(u:root & g:root)"},
      {"u:0 ! !", "!!u:root"},
      {"s:1048576 m:3600 &", "(s:1048576 & m:3600)"},
      {"p", "p"},
      {"u:0 ", "u:root"},
      {"u:0 u:1 u:2 & &", "(u:root & (u:1 & u:2))"},
      {"u:1g:2&", "(u:1 & g:2)"},
      {"r:abcu:1|", "(r:abc | u:1)"},
      {"r: u:0 |", "(r: | u:root)"},
      {"r:a r:b|", "(r:a | r:b)"},
      {"u:4294967294", "u:-2"},
      {"m:4294967294", "m:-2"},
      {"s:18446744073709551614", "s:18446744073709551614"},
      {"u:00000000000000000000001", "u:1"},  // 23 digits
      {"u:77", "u:77"},                      // a failing lookup falls back to the number
      {"u:1000", "u:" + kLongName},
      {"r:Role_1-x", "r:Role_1-x"},
  };
  // User ids and times print as signed 32-bit numbers, so 4294967294 becomes 4294967294 -
  // 4294967296 = -2, whereas sizes stay unsigned 64-bit.
  for (const Case& c : cases) EXPECT_EQ(Infix(c.expr), c.infix) << c.expr;
}

TEST_F(AceTest, InvalidExpressions) {
  // Several cases sit one step past a value that Renderings accepts: 24 digits against 23,
  // 4294967295 against 4294967294. The NUL case gives its length, since otherwise the string would
  // end after "u:0" and be valid.
  const std::string cases[] = {
      "",  // nothing to render
      " u:0", "p ", "pu:0", "u:0 p |", "u:0 g:0", "u:0 &", "& u:0 g:0", "!", "u:0 g:0 & &",
      "u:", "u: g:0 |", "u:x", "u:1x", "u:1g", "x:1", "u", "u;1", "r:a.b", "u:-1", "u:+1",
      "u:4294967295",                   // all bits set
      "u:4294967296", "u:99999999999",  // past 32 bits: must not wrap to another id
      "u:000000000000000000000001",     // 24 digits
      "s:18446744073709551615", "s:18446744073709551616",
      "u:0\tg:0 |", "u:0  ( g:0 |", "r:|r:&",
      std::string("u:0\0", 4),
      "r:" + std::string(65, 'a'),
  };
  for (const std::string& e : cases) {
    EXPECT_EQ(Infix(e), "<invalid>") << e;
    if (!e.empty()) {
      EXPECT_FALSE(AceEvaluator::IsAceExprValid(StringRef(e.data(), e.size()))) << e;
    }
  }
  // The reader accepts the empty text as an empty list; only the rendering refuses it.
  EXPECT_TRUE(AceEvaluator::IsAceExprValid(StringRef("", 0)));
  std::unique_ptr<AceTokenList> list(AceEvaluator::ParseAceExpr(StringRef("", 0)));
  ASSERT_NE(list, nullptr);
  EXPECT_TRUE(list->empty());
}

// 64 characters is the longest role accepted; InvalidExpressions has the one of 65 refused.
TEST_F(AceTest, RoleOfSixtyFourCharacters) {
  const std::string role(64, 'R');
  EXPECT_EQ(Infix("r:" + role), "r:" + role);
}

TEST_F(AceTest, ExpressionIsNotReadPastItsSize) {
  // The caller's bytes go on beyond the given size: they must not be read.
  const char text[] = "u:0 g:0 |garbage";
  char* out = nullptr;
  // Nine bytes end just after the operator; one byte fewer leaves two operands with nothing to
  // join them.
  ASSERT_EQ(AceUtils::ToInfix(StringRef(text, 9), &out), 0);
  EXPECT_STREQ(out, "(u:root | g:root)");
  free(out);
  out = nullptr;
  EXPECT_EQ(AceUtils::ToInfix(StringRef(text, 8), &out), -1);  // "u:0 g:0 ": no operator
  EXPECT_EQ(out, nullptr);
}

TEST_F(AceTest, DeepNestingRendersCompletely) {
  // 200 operands pending before the first operator: past the first 128 stack entries.
  std::string expr, want;
  for (int i = 1; i <= 200; i++) expr += "u:" + std::to_string(i) + " ";
  for (int i = 1; i < 200; i++) expr += "| ";
  // With three operands the loops would give "(u:1 | (u:2 | u:3))": an operator joins the two
  // newest operands, so the nesting grows to the right and all brackets close at the end.
  for (int i = 1; i < 200; i++) want += "(u:" + std::to_string(i) + " | ";
  want += "u:200" + std::string(199, ')');
  EXPECT_EQ(Infix(expr), want);
}

TEST_F(AceTest, TokenTexts) {
  struct Case {
    AceToken::TokenType type;
    uint64_t value;
    const char* text;
  } cases[] = {
      {AceToken::USER, 0, "u:root"},   {AceToken::GROUP, 12, "g:12"}, {AceToken::MTIME, 7, "m:7"},
      {AceToken::SIZE, 1ull << 40, "s:1099511627776"}, {AceToken::PUBLIC, 0, "p"},
      {AceToken::AND, 0, " & "},       {AceToken::OR, 0, " | "},      {AceToken::NOT, 0, "!"},
      {AceToken::OPEN_BRACKET, 0, "("}, {AceToken::CLOSE_BRACKET, 0, ")"},
  };
  for (const Case& c : cases) {
    AceToken t(c.type);
    // Sizes live in the 64-bit field: 1 << 40 would not fit in id.
    if (c.type == AceToken::SIZE) {
      t.id64 = c.value;
    } else {
      t.id = static_cast<uint32_t>(c.value);
    }
    char* s = AceUtils::GetTokenStr(&t);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.text);
    free(s);
  }
}

TEST_F(AceTest, NameLookups) {
  char* name = reinterpret_cast<char*>(1);
  EXPECT_EQ(AceUtils::GetUsername(1000, &name), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_EQ(std::string(name), "u:" + kLongName);
  free(name);
  // The pointer is still the freed one here, so null afterwards shows that the call cleared it. An
  // unknown id is not an error.
  EXPECT_EQ(AceUtils::GetUsername(4242, &name), 0);
  EXPECT_EQ(name, nullptr);
  // The lookup's error reaches the caller here, whereas rendering "u:77" falls back to the number.
  EXPECT_EQ(AceUtils::GetUsername(77, &name), EIO);
  EXPECT_EQ(name, nullptr);
  EXPECT_EQ(AceUtils::GetGroupname(0, &name), 0);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "g:root");
  free(name);
}

TEST(AceTokenList, InsertPrependAttach) {
  AceTokenList a, b;
  a.Insert(new AceToken(AceToken::USER));
  a.Prepend(new AceToken(AceToken::OPEN_BRACKET));
  b.Insert(new AceToken(AceToken::OR));
  b.Insert(new AceToken(AceToken::GROUP));
  a.Attach(&b);
  // Inserting after Attach checks that the end of the list moved along with b's tokens: with a
  // stale end the bracket would not follow the group.
  a.Insert(new AceToken(AceToken::CLOSE_BRACKET));
  EXPECT_TRUE(b.empty());
  std::string order;
  // The token type values are themselves the characters, so the order can be compared as text.
  for (const AceToken* t = a.head(); t != nullptr; t = t->next) order += static_cast<char>(t->tokenType);
  EXPECT_EQ(order, "(u|g)");
  b.Insert(new AceToken(AceToken::NOT));  // the emptied list is usable again
  EXPECT_EQ(b.head()->tokenType, AceToken::NOT);
}

}  // namespace
}  // namespace qorv::fs
