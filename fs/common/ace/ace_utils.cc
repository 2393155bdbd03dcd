/*
 * Renders postfix access text as infix by keeping one token list per operand and joining lists at
 * each operator. ToInfix takes the parsed tokens from AceEvaluator, folds them on a stack until
 * one list is left and has GetInfixExprFromTokenList print it through GetTokenStr. User and group
 * names come from two process-wide lookup pointers, which SetNameLookupForTest can swap.
 */
#include "fs/common/ace/ace_utils.h"

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fs/common/ace/ace_evaluator.h"

namespace qorv::fs {
namespace {

std::atomic<decltype(AceNameLookup::userById)> g_userById{getpwuid_r};
std::atomic<decltype(AceNameLookup::groupById)> g_groupById{getgrgid_r};

const size_t kLookupBufInitial = 256;
const size_t kInfixBufInitial = 256;

// Declared apart from its definition because GCC does not accept the attribute on a definition.
char* Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
char* Format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char* s = nullptr;
  const int n = vasprintf(&s, fmt, ap);
  va_end(ap);
  // After a failure the pointer's content is not to be relied on, so the count decides.
  return n < 0 ? nullptr : s;
}

// Runs a reentrant lookup, doubling its buffer while it answers ERANGE, and stores
// `prefix` followed by the entry's name (or null when there is none).
template <typename Entry, typename Id, typename Lookup, typename NameOf>
int LookupName(Lookup lookup, Id id, const char* prefix, NameOf nameOf, char** out) {
  *out = nullptr;
  std::vector<char> buf(kLookupBufInitial);
  Entry entry;
  Entry* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer grows from 256 to 512, 1024 and so on; any
  // other answer ends the loop.
  while ((rc = lookup(id, &entry, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // A missing entry is reported as 0 with a null result. The name lies inside `buf`, so it has to
  // be copied before this returns.
  if (rc == 0 && found != nullptr) *out = Format("%s%s", prefix, nameOf(found));
  return rc;
}

}  // namespace

int AceUtils::GetUsername(uid_t uid, char** out) {
  return LookupName<struct passwd>(g_userById.load(std::memory_order_acquire), uid, "u:",
                                   [](const struct passwd* p) { return p->pw_name; }, out);
}

int AceUtils::GetGroupname(gid_t gid, char** out) {
  return LookupName<struct group>(g_groupById.load(std::memory_order_acquire), gid, "g:",
                                  [](const struct group* g) { return g->gr_name; }, out);
}

char* AceUtils::GetTokenStr(const AceToken* token) {
  char* named = nullptr;
  switch (token->tokenType) {
    case AceToken::USER:
      GetUsername(token->id, &named);
      // The lookup's error is ignored here: an unknown id and a failed lookup both fall back to
      // the number.
      return named != nullptr ? named : Format("u:%d", static_cast<int>(token->id));
    case AceToken::GROUP:
      GetGroupname(token->id, &named);
      return named != nullptr ? named : Format("g:%d", static_cast<int>(token->id));
    case AceToken::MTIME:
      return Format("m:%d", static_cast<int>(token->id));
    case AceToken::SIZE:
      return Format("s:%" PRIu64, token->id64);
    case AceToken::ROLE:
      // The role is a slice of the expression with no NUL after it, so its length bounds the
      // print.
      return Format("r:%.*s", static_cast<int>(token->role.size_), token->role.data_);
    case AceToken::PUBLIC:
      // Fixed texts are duplicated too, so that the caller can free every result alike.
      return strdup("p");
    case AceToken::AND:
      return strdup(" & ");
    case AceToken::OR:
      return strdup(" | ");
    case AceToken::NOT:
      return strdup("!");
    case AceToken::OPEN_BRACKET:
      return strdup("(");
    case AceToken::CLOSE_BRACKET:
      return strdup(")");
  }
  return nullptr;
}

int AceUtils::GetInfixExprFromTokenList(const AceTokenList* list, char** out) {
  size_t cap = kInfixBufInitial;
  size_t len = 0;
  char* buf = static_cast<char*>(malloc(cap));
  if (buf == nullptr) return ENOMEM;
  for (const AceToken* t = list->head(); t != nullptr; t = t->next) {
    char* text = GetTokenStr(t);
    if (text == nullptr) {
      free(buf);
      return ENOMEM;
    }
    const size_t n = strlen(text);
    // The extra byte keeps room for the final NUL: with 250 bytes used, a text of 6 needs 257 and
    // doubles the buffer to 512.
    if (len + n + 1 > cap) {
      while (len + n + 1 > cap) cap *= 2;
      char* bigger = static_cast<char*>(realloc(buf, cap));
      // A failed realloc leaves the old block allocated, so both it and the token's text are
      // freed.
      if (bigger == nullptr) {
        free(text);
        free(buf);
        return ENOMEM;
      }
      buf = bigger;
    }
    memcpy(buf + len, text, n);
    len += n;
    free(text);
  }
  buf[len] = '\0';
  *out = buf;
  return 0;
}

int AceUtils::ToInfix(const StringRef& expr, char** out) {
  std::unique_ptr<AceTokenList> tokens(AceEvaluator::ParseAceExpr(expr));
  // Empty text parses to an empty list, which would leave no operand on the stack for the code
  // below.
  if (tokens == nullptr || tokens->empty()) return -1;

  // One list per pending operand; the parse guarantees each operator finds its own.
  std::vector<std::unique_ptr<AceTokenList>> stack;
  stack.reserve(128);
  while (AceToken* t = tokens->TakeFirst()) {
    switch (t->tokenType) {
      case AceToken::NOT:
        // The operand is a single token, a bracketed group or one of these already negated, so a
        // "!" in front covers all of it: "m:1 m:2 & !" becomes "!(m:1 & m:2)".
        stack.back()->Prepend(t);
        break;
      case AceToken::AND:
      case AceToken::OR: {
        // Operands are pushed in text order, so the right one is on top.
        std::unique_ptr<AceTokenList> right = std::move(stack.back());
        stack.pop_back();
        AceTokenList* left = stack.back().get();
        // With "m:1 m:2 &", right becomes "& m:2", joins "m:1" and is then bracketed as "(m:1 &
        // m:2)". Attach empties `right`, so destroying it frees none of the moved tokens.
        right->Prepend(t);
        left->Attach(right.get());
        left->Prepend(new AceToken(AceToken::OPEN_BRACKET));
        left->Insert(new AceToken(AceToken::CLOSE_BRACKET));
        break;
      }
      default: {
        auto operand = std::make_unique<AceTokenList>();
        operand->Insert(t);
        stack.push_back(std::move(operand));
        break;
      }
    }
  }
  // The parse ended with exactly one pending operand, so one list remains and holds the whole
  // expression.
  return GetInfixExprFromTokenList(stack.back().get(), out) == 0 ? 0 : -1;
}

AceNameLookup AceUtils::SetNameLookupForTest(const AceNameLookup& lookup) {
  // A null member is replaced by the C library's call before it is stored, so the loads above
  // never yield null.
  AceNameLookup previous{
      g_userById.exchange(lookup.userById != nullptr ? lookup.userById : getpwuid_r),
      g_groupById.exchange(lookup.groupById != nullptr ? lookup.groupById : getgrgid_r)};
  return previous;
}

}  // namespace qorv::fs
