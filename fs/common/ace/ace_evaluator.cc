/*
 * Turns postfix access text into an owned list of tokens in one pass from left to right,
 * evaluating nothing. ParseAceExpr picks each token by its first character and leaves the rest of
 * an operand to the number and role readers, which share one test for where an operand ends. It
 * counts pending operands as it goes, so a list it returns for non-empty text always reduces to a
 * single operand.
 */
#include "fs/common/ace/ace_evaluator.h"

#include <memory>

namespace qorv::fs {
namespace {

const int kMaxUintDigits = 23;
const int kMaxUlongDigits = 39;
const int kMaxRoleLength = 64;

// The letter alone is not enough, since role names contain the same letters; the colon decides. So
// "r:bug:1|" reads as role "bu", then group 1.
bool IsOperandStart(const StringRef& e, size_t i) {
  if (i + 1 >= e.size_ || e.data_[i + 1] != ':') return false;
  switch (e.data_[i]) {
    case 'u': case 'g': case 'm': case 's': case 'r':
      return true;
    default:
      return false;
  }
}

// Where a number or a role name ends.
bool AtOperandEnd(const StringRef& e, size_t i) {
  if (i >= e.size_) return true;
  const char c = e.data_[i];
  return c == ' ' || c == '!' || c == '&' || c == '|' || IsOperandStart(e, i);
}

bool IsRoleChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// Reads 1 to maxDigits decimal digits whose value is below `allOnes`. A value at or
// past the width's limit is refused rather than wrapped: it would name another id.
bool ReadNumber(const StringRef& e, size_t* index, int maxDigits, uint64_t allOnes,
                uint64_t* value) {
  // Works on a copy, so a refused number leaves `*index` where it was.
  size_t i = *index;
  uint64_t v = 0;
  int digits = 0;
  bool overflow = false;
  while (!AtOperandEnd(e, i)) {
    const char c = e.data_[i];
    // The digit limit counts leading zeros too; the size of the value is checked separately below.
    if (c < '0' || c > '9' || ++digits > maxDigits) return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // True exactly when v * 10 + d would pass allOnes, tested without wrapping. For 32 bits,
    // 429496729 followed by 6 overflows, while followed by 5 it gives 4294967295, which the final
    // check refuses.
    if (v > (allOnes - d) / 10) overflow = true;
    if (!overflow) v = v * 10 + d;
    i++;
  }
  if (digits == 0 || overflow || v >= allOnes) return false;
  *value = v;
  *index = i;
  return true;
}

}  // namespace

bool AceEvaluator::ExtractUint(const StringRef& expr, size_t* index, uint32_t* value) {
  uint64_t v = 0;
  if (!ReadNumber(expr, index, kMaxUintDigits, UINT32_MAX, &v)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

bool AceEvaluator::ExtractUlong(const StringRef& expr, size_t* index, uint64_t* value) {
  return ReadNumber(expr, index, kMaxUlongDigits, UINT64_MAX, value);
}

int AceEvaluator::GetRoleLength(const StringRef& expr, size_t* index) {
  size_t i = *index;
  while (!AtOperandEnd(expr, i)) {
    // The 65th character is refused, not cut off. An empty name is legal and gives length 0.
    if (!IsRoleChar(expr.data_[i]) || i - *index >= static_cast<size_t>(kMaxRoleLength)) return -1;
    i++;
  }
  const int len = static_cast<int>(i - *index);
  *index = i;
  return len;
}

AceTokenList* AceEvaluator::ParseAceExpr(const StringRef& expr) {
  auto list = std::make_unique<AceTokenList>();
  if (expr.size_ == 0) return list.release();
  const char* d = expr.data_;
  if (d[0] == 'p') {
    if (expr.size_ != 1) return nullptr;
    list->Insert(new AceToken(AceToken::PUBLIC));
    return list.release();
  }
  size_t i = 0;
  // Operands that no operator has consumed yet.
  int pending = 0;
  while (i < expr.size_) {
    const char c = d[i];
    std::unique_ptr<AceToken> t;
    switch (c) {
      case 'u': case 'g': case 'm': case 's': case 'r': {
        if (!IsOperandStart(expr, i)) return nullptr;
        i += 2;
        t = std::make_unique<AceToken>(static_cast<AceToken::TokenType>(c));
        bool ok;
        if (c == 's') {
          ok = ExtractUlong(expr, &i, &t->id64);
        } else if (c == 'r') {
          const size_t start = i;
          const int len = GetRoleLength(expr, &i);
          ok = len >= 0;
          // The role is a view into the caller's text, so that text must outlive the list.
          t->role = StringRef(d + start, ok ? static_cast<size_t>(len) : 0);
        } else {
          ok = ExtractUint(expr, &i, &t->id);
        }
        if (!ok) return nullptr;
        pending++;
        break;
      }
      case '&': case '|':
        // A binary operator takes two operands and leaves one, hence the net drop of one.
        if (pending < 2) return nullptr;
        pending--;
        t = std::make_unique<AceToken>(static_cast<AceToken::TokenType>(c));
        i++;
        break;
      case '!':
        // Negation takes one operand and leaves one, so the count stays.
        if (pending < 1) return nullptr;
        t = std::make_unique<AceToken>(AceToken::NOT);
        i++;
        break;
      default:
        return nullptr;
    }
    list->Insert(t.release());
    while (i < expr.size_ && d[i] == ' ') i++;
  }
  // Leftover operands mean a missing operator: "u:1 g:2" ends with two.
  if (pending != 1) return nullptr;
  return list.release();
}

bool AceEvaluator::IsAceExprValid(const StringRef& expr) {
  std::unique_ptr<AceTokenList> list(ParseAceExpr(expr));
  return list != nullptr;
}

}  // namespace qorv::fs
