/*
 * Implements the text helpers on top of utf8proc. DecodeRune and AppendRune carry most of the
 * Unicode work: decoding turns a bad byte into U+FFFD and moves on by one byte, so loops over
 * damaged text still advance. Case mapping goes through MapRunes unless the text is pure ASCII,
 * which takes a byte loop. Comparisons fold rune by rune without building new strings, except
 * ContainsFold, which searches lower-cased copies.
 */
#include "text.hpp"

#include <utf8proc.h>

#include <fmt/format.h>

namespace glowdeck {

namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool IsPrint(char32_t r) {
  if (r == U' ') return true;
  if (r < 0x20 || r == 0x7F) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

template <class F>
std::string MapRunes(std::string_view s, F f) {
  std::string out;
  // Only a first guess: the result can outgrow the input, as one invalid byte becomes the three
  // bytes of U+FFFD.
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = DecodeRune(s, i);
    AppendRune(out, f(r));
    i += n;
  }
  return out;
}

bool IsASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

// Going up and then down brings variants together that lower-casing alone keeps apart: U+017F goes
// to S and then s.
char32_t SimpleFold(char32_t r) {
  return static_cast<char32_t>(utf8proc_tolower(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))));
}
}  // namespace

std::pair<char32_t, size_t> DecodeRune(std::string_view s, size_t pos) {
  auto c0 = static_cast<unsigned char>(s[pos]);
  if (c0 < 0x80) return {c0, 1};
  utf8proc_int32_t r = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                            static_cast<utf8proc_ssize_t>(s.size() - pos), &r);
  // Length 1 lets the caller try again at the next byte. A genuine U+FFFD in the text has length
  // 3, which is how Quote tells the two apart.
  if (n <= 0) return {kReplacement, 1};
  return {static_cast<char32_t>(r), static_cast<size_t>(n)};
}

void AppendRune(std::string& out, char32_t r) {
  utf8proc_uint8_t buf[4];
  auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(r), buf);
  // utf8proc writes nothing for a value outside the Unicode range, so U+FFFD is appended in its
  // place.
  if (n <= 0) n = utf8proc_encode_char(kReplacement, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

bool IsUnicodeSpace(char32_t r) {
  switch (r) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Empty text is valid. A sequence cut off by the end of s is not, which TruncateUTF8Bytes relies
// on to find a boundary.
bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto c0 = static_cast<unsigned char>(s[i]);
    if (c0 < 0x80) {
      ++i;
      continue;
    }
    utf8proc_int32_t r = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                              static_cast<utf8proc_ssize_t>(s.size() - i), &r);
    if (n <= 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

// The result points into s, so it must not outlive the text behind s.
std::string_view TrimSpaceView(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, n] = DecodeRune(s, start);
    if (!IsUnicodeSpace(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune.
    size_t p = end - 1;
    while (p > start && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    auto [r, n] = DecodeRune(s, p);
    // The rune must reach exactly to end. In "x \x80" the step back lands on the space, which
    // covers one byte of two; without this test the stray byte would be cut off along with it.
    if (p + n != end || !IsUnicodeSpace(r)) break;
    end = p;
  }
  return s.substr(start, end - start);
}

std::string TrimSpace(std::string_view s) { return std::string(TrimSpaceView(s)); }

std::string ToLower(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(r))); });
}

std::string ToUpper(std::string_view s) {
  if (IsASCII(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return MapRunes(s, [](char32_t r) { return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(r))); });
}

std::string TrimLower(std::string_view s) { return ToLower(TrimSpaceView(s)); }

// The two positions advance separately because equal runes can differ in length: the Kelvin sign
// takes three bytes, k takes one.
bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ra, na] = DecodeRune(a, i);
    auto [rb, nb] = DecodeRune(b, j);
    if (ra != rb && SimpleFold(ra) != SimpleFold(rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

bool ListContainsFold(const std::vector<std::string>& list, std::string_view value) {
  const std::string_view want = TrimSpaceView(value);
  // Needed because a blank entry in the list would otherwise equal a blank value.
  if (want.empty()) return false;
  for (const std::string& entry : list) {
    if (EqualFold(TrimSpaceView(entry), want)) return true;
  }
  return false;
}

// An empty prefix matches any text.
bool HasPrefixFold(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualFold(s.substr(0, prefix.size()), prefix);
}

// Lower-cases instead of folding, so it is narrower than EqualFold: U+017F stays as it is and is
// not found in "s". An empty needle is found in any text.
bool ContainsFold(std::string_view haystack, std::string_view needle) {
  std::string h = ToLower(haystack), n = ToLower(needle);
  return h.find(n) != std::string::npos;
}

std::string TruncateUTF8Bytes(std::string_view s, int64_t n) {
  if (n <= 0) return {};
  if (static_cast<int64_t>(s.size()) <= n) return std::string(s);
  // n is positive and below s.size() here, so the cast cannot wrap. With "ab" plus a three-byte
  // euro sign and n = 4, the cut moves from 4 past 3 to 2, leaving "ab".
  auto cut = static_cast<size_t>(n);
  while (cut > 0 && !ValidUTF8(s.substr(0, cut))) --cut;
  return std::string(s.substr(0, cut));
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  // The identity mapping is enough, as decoding has already replaced each bad byte; two bad bytes
  // in a row give two U+FFFD.
  return MapRunes(s, [](char32_t r) { return r; });
}

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // Works on bytes, so the length stays the same and the bytes of multi-byte characters, all
    // 0x80 or above, pass unchanged.
    out.push_back(u < 0x20 || u == 0x7f ? '?' : c);
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c0 = static_cast<unsigned char>(s[i]);
    auto [r, n] = DecodeRune(s, i);
    // Keeps the raw byte visible: \xff is written as an escape, while a real U+FFFD goes on to the
    // printable check.
    if (r == kReplacement && n == 1 && c0 >= 0x80) {
      out += fmt::format("\\x{:02x}", c0);
      ++i;
      continue;
    }
    i += n;
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      AppendRune(out, r);
    } else {
      switch (r) {
        case U'\a': out += "\\a"; break;
        case U'\b': out += "\\b"; break;
        case U'\f': out += "\\f"; break;
        case U'\n': out += "\\n"; break;
        case U'\r': out += "\\r"; break;
        case U'\t': out += "\\t"; break;
        case U'\v': out += "\\v"; break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
          } else if (r < 0x10000) {
            out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
          } else {
            out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
          }
      }
    }
  }
  out += '"';
  return out;
}

}  // namespace glowdeck
