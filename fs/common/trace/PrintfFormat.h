#pragma once
// printf formats checked against their arguments while compiling. A format literal is wrapped in
// PrintfFormat (plain log lines) or TraceFormat (ring entries, which hold only integers and
// strings); a conversion that does not match its argument, or a count that differs, is a
// compile error naming one of the functions declared below. The same parser walks ring formats
// when entries are printed, so checking and printing agree on every conversion.
#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace qorv::fs::fmtcheck {

// What one conversion consumes.
enum class ArgKind : uint8_t {
  NoArg,    // "%%", "%m"
  Int,      // d i o u x X c with no length or hh/h; also each '*'
  Long,     // d i o u x X with l, ll, q, j, z or t
  Pointer,  // p
  String,   // s
  Double,   // e f g a (any case), with no length or l
  Bad,      // unsupported or malformed
};

struct Conversion {
  uint16_t len = 0;    // characters from '%' through the conversion letter
  uint8_t stars = 0;   // '*' width/precision, each taking an int argument before the value
  char length = 0;     // 0, 'H' (hh), 'h', 'l', 'L' (ll or q), 'j', 'z', 't', 'D' (long double)
  char conv = 0;       // conversion letter; 0 when the text ends inside the conversion
  ArgKind kind = ArgKind::Bad;
};

// Parses the conversion that starts at s[0] == '%'.
constexpr Conversion ParseConversion(const char* s) {
  Conversion c;
  size_t i = 1;
  auto has = [](const char* set, char ch) {
    for (; *set; ++set)
      if (*set == ch) return true;
    return false;
  };
  while (s[i] && has("-+ #0'I", s[i])) ++i;
  if (s[i] == '*') {
    ++c.stars;
    ++i;
  } else {
    while (s[i] >= '0' && s[i] <= '9') ++i;
  }
  if (s[i] == '$') return c;  // positional arguments are not supported
  if (s[i] == '.') {
    ++i;
    if (s[i] == '*') {
      ++c.stars;
      ++i;
    } else {
      while (s[i] >= '0' && s[i] <= '9') ++i;
    }
  }
  switch (s[i]) {
    case 'h':
      c.length = (s[i + 1] == 'h') ? 'H' : 'h';
      i += (c.length == 'H') ? 2 : 1;
      break;
    case 'l':
      c.length = (s[i + 1] == 'l') ? 'L' : 'l';
      i += (c.length == 'L') ? 2 : 1;
      break;
    case 'q':
      c.length = 'L';
      ++i;
      break;
    case 'j':
    case 'z':
    case 't':
      c.length = s[i];
      ++i;
      break;
    case 'L':
      c.length = 'D';
      ++i;
      break;
    default:
      break;
  }
  c.conv = s[i];
  if (c.conv == 0) return c;
  c.len = static_cast<uint16_t>(i + 1);
  switch (c.conv) {
    case '%':
    case 'm':
      c.kind = (c.length == 0 && c.stars == 0) ? ArgKind::NoArg : ArgKind::Bad;
      break;
    case 'd':
    case 'i':
    case 'o':
    case 'u':
    case 'x':
    case 'X':
      if (c.length == 0 || c.length == 'H' || c.length == 'h') {
        c.kind = ArgKind::Int;
      } else if (c.length != 'D') {
        c.kind = ArgKind::Long;
      }
      break;
    case 'c':
      if (c.length == 0) c.kind = ArgKind::Int;
      break;
    case 's':
      if (c.length == 0) c.kind = ArgKind::String;
      break;
    case 'p':
      if (c.length == 0) c.kind = ArgKind::Pointer;
      break;
    case 'e':
    case 'E':
    case 'f':
    case 'F':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (c.length == 0 || c.length == 'l') c.kind = ArgKind::Double;
      break;
    default:
      break;
  }
  return c;
}

// The kind of value an argument of type T supplies.
template <class T>
constexpr ArgKind KindOf() {
  using U = std::remove_cv_t<std::decay_t<T>>;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, const char*> ||
                std::is_same_v<U, char*> || std::is_same_v<U, const signed char*> ||
                std::is_same_v<U, signed char*> || std::is_same_v<U, const unsigned char*> ||
                std::is_same_v<U, unsigned char*>) {
    return ArgKind::String;
  } else if constexpr (std::is_pointer_v<U>) {
    return ArgKind::Pointer;
  } else if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    return sizeof(U) <= sizeof(int) ? ArgKind::Int : ArgKind::Long;
  } else if constexpr (std::is_same_v<U, float> || std::is_same_v<U, double>) {
    return ArgKind::Double;
  } else {
    return ArgKind::Bad;
  }
}

// Never defined: reaching one of them while compiling is the error message.
void FormatConversionDoesNotMatchArgument();
void FormatNeedsMoreArguments();
void FormatHasMoreArgumentsThanConversions();
void FormatConversionNotSupported();
void FormatArgumentTypeNotSupported();

constexpr bool Accepts(ArgKind want, ArgKind have) {
  switch (want) {
    case ArgKind::Pointer:
      return have == ArgKind::Pointer || have == ArgKind::String;
    default:
      return want == have;
  }
}

// Walks fmt against the argument kinds; ring formats also refuse "%m" and floating point,
// which an entry cannot hold or would print with the wrong errno.
template <size_t N>
constexpr void Check(const char* fmt, const std::array<ArgKind, N>& args, bool forRing) {
  size_t next = 0;
  for (size_t i = 0; fmt[i];) {
    if (fmt[i] != '%') {
      ++i;
      continue;
    }
    Conversion c = ParseConversion(fmt + i);
    if (c.kind == ArgKind::Bad || (forRing && (c.kind == ArgKind::Double || c.conv == 'm'))) {
      FormatConversionNotSupported();
    }
    for (unsigned s = 0; s < c.stars; ++s) {
      if (next >= N) FormatNeedsMoreArguments();
      if (args[next++] != ArgKind::Int) FormatConversionDoesNotMatchArgument();
    }
    if (c.kind != ArgKind::NoArg) {
      if (next >= N) FormatNeedsMoreArguments();
      if (!Accepts(c.kind, args[next++])) FormatConversionDoesNotMatchArgument();
    }
    i += c.len;
  }
  if (next != N) FormatHasMoreArgumentsThanConversions();
}

template <bool ForRing, class... A>
class BasicFormat {
 public:
  // consteval: the format must be a literal, and a mismatch stops the build.
  consteval BasicFormat(const char* fmt) : fmt_(fmt) {  // NOLINT: implicit on purpose
    constexpr std::array<ArgKind, sizeof...(A)> kinds{KindOf<A>()...};
    for (ArgKind k : kinds) {
      if (k == ArgKind::Bad || (ForRing && k == ArgKind::Double)) {
        FormatArgumentTypeNotSupported();
      }
    }
    Check(fmt, kinds, ForRing);
  }
  constexpr const char* get() const { return fmt_; }

 private:
  const char* fmt_;
};

}  // namespace qorv::fs::fmtcheck

namespace qorv::fs {

// Use with std::type_identity_t so that the arguments, not the format, fix the types.
template <class... A>
using PrintfFormat = fmtcheck::BasicFormat<false, A...>;
template <class... A>
using TraceFormat = fmtcheck::BasicFormat<true, A...>;

}  // namespace qorv::fs
