/*
 * Parses absolute and relative URLs into a Url and writes them back in normalised form, with a
 * state machine modelled on the WHATWG URL Standard. ParseUrl trims the input, then walks it one
 * character at a time; each state fills one part of the Url, and text that must be read whole is
 * gathered in a shared buffer first. Hosts go through ParseHost, which sends them on to the IPv6,
 * IPv4, domain or opaque rules. Href, Pathname and Origin rebuild text from the stored parts,
 * which are already escaped and are not escaped again.
 */
#include "shell/core/url.hpp"

#include <array>
#include <charconv>

#include <fmt/format.h>

namespace glowdeck::shell {
namespace {

bool UrlAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool UrlAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool UrlAsciiHex(char c) { return UrlAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char UrlLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// The caller must have checked c with UrlAsciiHex; other characters give a meaningless number.
int UrlHexValue(char c) {
  if (UrlAsciiDigit(c)) return c - '0';
  return UrlLower(c) - 'a' + 10;
}

std::optional<uint16_t> DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// Special schemes accept a backslash as a slash and have their hosts read as domains or IPv4
// addresses. Apart from file, they also need a host that is not empty.
bool SpecialScheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

enum class EncodeSet { kC0, kFragment, kQuery, kSpecialQuery, kPath, kUserinfo };

// The percent sign is in none of the sets, so escapes already present in the input pass through
// and are not escaped twice. kPath builds on kQuery, and kUserinfo on kPath, so a character added
// to kQuery reaches all three.
bool InEncodeSet(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::kC0:
      return false;
    case EncodeSet::kFragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::kQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::kSpecialQuery:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' || c == '\'';
    case EncodeSet::kPath:
      return InEncodeSet(c, EncodeSet::kQuery) || c == '?' || c == '`' || c == '{' || c == '}' || c == '^';
    case EncodeSet::kUserinfo:
      return InEncodeSet(c, EncodeSet::kPath) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
             (c >= '[' && c <= ']') || c == '|';
  }
  return false;
}

void EncodeInto(std::string& out, char ch, EncodeSet set) {
  // Without the unsigned cast, bytes from 0x80 up could be negative and miss the range test. Each
  // byte is escaped by itself, so the two UTF-8 bytes C3 A9 become %C3%A9.
  const auto c = static_cast<unsigned char>(ch);
  if (InEncodeSet(c, set)) {
    out += fmt::format("%{:02X}", c);
  } else {
    out += ch;
  }
}

// Decodes once, from left to right: "%2541" gives "%41", not "A". A percent sign without two hex
// digits after it is kept as it stands.
std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && UrlAsciiHex(s[i + 1]) && UrlAsciiHex(s[i + 2])) {
      out += static_cast<char>(UrlHexValue(s[i + 1]) * 16 + UrlHexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool ForbiddenHostCodePoint(char c) {
  switch (c) {
    case '\0': case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<': case '>':
    case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// The percent sign is refused here and not for opaque hosts, because a domain is decoded before
// the check while an opaque host keeps its escapes.
bool ForbiddenDomainCodePoint(char c) {
  const auto u = static_cast<unsigned char>(c);
  return ForbiddenHostCodePoint(c) || u <= 0x1F || c == '%' || u == 0x7F;
}

Error UrlFailure(std::string_view reason) { return Wrap("invalid URL", NewError(std::string(reason))); }

// ---- IPv6 -------------------------------------------------------------------

Result<std::array<uint16_t, 8>> ParseIPv6(std::string_view in) {
  // piece is the next of the eight slots to fill, and compress is the slot just after the "::", or
  // -1 if there was none. Slots start at zero, so skipped ones need no write.
  std::array<uint16_t, 8> addr{};
  int piece = 0;
  int compress = -1;
  size_t p = 0;
  // Reading past the end gives a NUL, which is no digit, colon or dot, so the loops below stop
  // there without bounds checks of their own.
  const auto at = [&](size_t i) -> char { return i < in.size() ? in[i] : '\0'; };
  if (at(p) == ':') {
    if (at(p + 1) != ':') return Fail(UrlFailure("IPv6 address begins with one colon"));
    p += 2;
    compress = ++piece;
  }
  while (p < in.size()) {
    if (piece == 8) return Fail(UrlFailure("IPv6 address has too many pieces"));
    if (at(p) == ':') {
      if (compress != -1) return Fail(UrlFailure("IPv6 address compresses twice"));
      ++p;
      // The first colon of a "::" was consumed after the piece before it, so a colon at this point
      // is the second one. It takes up one slot, which means "::" stands for at least one zero
      // piece.
      compress = ++piece;
      continue;
    }
    int value = 0;
    int length = 0;
    while (length < 4 && UrlAsciiHex(at(p))) {
      value = value * 16 + UrlHexValue(at(p));
      ++p;
      ++length;
    }
    if (at(p) == '.') {
      if (length == 0) return Fail(UrlFailure("invalid IPv4 part of an IPv6 address"));
      // The digits were read as hex before the dot showed that they are decimal, so step back and
      // read them again.
      p -= length;
      // The dotted part fills two slots, so it can start at slot 6 at the latest.
      if (piece > 6) return Fail(UrlFailure("invalid IPv4 part of an IPv6 address"));
      int numbers_seen = 0;
      while (p < in.size()) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return Fail(UrlFailure("invalid IPv4 part of an IPv6 address"));
          }
        }
        if (!UrlAsciiDigit(at(p))) return Fail(UrlFailure("invalid IPv4 part of an IPv6 address"));
        while (UrlAsciiDigit(at(p))) {
          const int n = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = n;
          } else if (ipv4_piece == 0) {
            // A number that starts with 0 may have no further digit: "0" passes and "01" fails.
            return Fail(UrlFailure("invalid IPv4 part of an IPv6 address"));
          } else {
            ipv4_piece = ipv4_piece * 10 + n;
          }
          if (ipv4_piece > 255) return Fail(UrlFailure("invalid IPv4 part of an IPv6 address"));
          ++p;
        }
        // Two decimal numbers share one slot: 192 and 168 give 192 * 256 + 168, which is 0xC0A8.
        // The slot advances after the second and the fourth number.
        addr[piece] = static_cast<uint16_t>(addr[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return Fail(UrlFailure("invalid IPv4 part of an IPv6 address"));
      break;
    }
    if (at(p) == ':') {
      ++p;
      // "1:" fails here. "1::" passes, because its second colon is still unread.
      if (p >= in.size()) return Fail(UrlFailure("IPv6 address ends in a colon"));
    } else if (p < in.size()) {
      return Fail(UrlFailure("invalid IPv6 address"));
    }
    addr[piece] = static_cast<uint16_t>(value);
    ++piece;
  }
  if (compress != -1) {
    // Moves the pieces read after the "::" to the end, last one first. For "1::2", compress is 2
    // and piece is 3, so swaps is 1 and slot 2 trades places with slot 7; the zeros end up in the
    // gap.
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(addr[piece], addr[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return Fail(UrlFailure("IPv6 address is too short"));
  }
  return addr;
}

std::string SerialiseIPv6(const std::array<uint16_t, 8>& addr) {
  // The first longest run of two or more zero pieces is compressed.
  int best = -1;
  // Starting at 1 keeps a single zero piece from being compressed, and the strict comparison below
  // keeps the first of two equally long runs.
  int best_len = 1;
  for (int i = 0; i < 8;) {
    if (addr[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && addr[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && addr[i] == 0) continue;
    ignore0 = false;
    if (best == i) {
      // A piece before the run has already written its colon, so one more completes the "::". The
      // pieces 1, six zeros and 2 come out as "[1::2]".
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    out += fmt::format("{:x}", addr[i]);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---- IPv4 -------------------------------------------------------------------

std::optional<uint64_t> ParseIPv4Number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  // The prefix picks the base: "0x10" is 16, "010" is 8 and "10" is 10. A bare "0x" counts as 0,
  // while "08" has no value because 8 is not an octal digit.
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    radix = 16;
  } else if (s.size() >= 2 && s[0] == '0') {
    s.remove_prefix(1);
    radix = 8;
  }
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (radix == 16 && UrlAsciiHex(c)) {
      d = UrlHexValue(c);
    } else if (radix == 10 && UrlAsciiDigit(c)) {
      d = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      d = c - '0';
    } else {
      return std::nullopt;
    }
    v = v * static_cast<uint64_t>(radix) + static_cast<uint64_t>(d);
    if (v > (uint64_t{1} << 40)) v = uint64_t{1} << 40;  // far past any valid value; keeps it bounded
  }
  return v;
}

// Returns at least one part, so callers may use back() directly; "a." gives "a" and an empty part.
// The parts are views into s and must not outlive it.
std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Decides whether a host must be read as IPv4. Digits alone are enough, even for "08", which has
// no value as a number; such a host then fails in ParseIPv4 and is not taken for a name.
bool EndsInANumber(std::string_view s) {
  auto parts = SplitDots(s);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  return ParseIPv4Number(last).has_value();
}

Result<std::string> ParseIPv4(std::string_view s) {
  auto parts = SplitDots(s);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return Fail(UrlFailure("IPv4 address has too many parts"));
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ParseIPv4Number(part);
    if (!n) return Fail(UrlFailure("invalid IPv4 address"));
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return Fail(UrlFailure("IPv4 address part out of range"));
  }
  // The last part fills all the bytes the earlier parts leave over: with four parts it must stay
  // below 256, with two below 2^24 and with one below 2^32.
  const uint64_t limit = uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return Fail(UrlFailure("IPv4 address out of range"));
  uint64_t ipv4 = numbers.back();
  // For "1.2" the sum is 2 + (1 << 24), which prints as the four bytes 1, 0, 0 and 2.
  for (size_t i = 0; i + 1 < numbers.size(); ++i) ipv4 += numbers[i] << (8 * (3 - i));
  return fmt::format("{}.{}.{}.{}", (ipv4 >> 24) & 0xFF, (ipv4 >> 16) & 0xFF, (ipv4 >> 8) & 0xFF, ipv4 & 0xFF);
}

// ---- hosts ------------------------------------------------------------------

Result<std::string> ParseHost(std::string_view input, bool not_special) {
  if (!input.empty() && input.front() == '[') {
    // This also refuses a lone "[", so the length minus 2 below cannot wrap around.
    if (input.back() != ']') return Fail(UrlFailure("unclosed IPv6 address"));
    auto addr = ParseIPv6(input.substr(1, input.size() - 2));
    if (!addr) return Fail(addr.error());
    return SerialiseIPv6(*addr);
  }
  if (not_special) {
    // An opaque host: kept as written, with controls and non-ASCII escaped.
    std::string out;
    for (char c : input) {
      if (ForbiddenHostCodePoint(c)) return Fail(UrlFailure(fmt::format("forbidden host code point 0x{:02x}", static_cast<unsigned char>(c))));
      EncodeInto(out, c, EncodeSet::kC0);
    }
    return out;
  }
  // Decoding comes before the checks, so an escaped slash such as "%2F" is refused just like a
  // plain one.
  const std::string domain = PercentDecode(input);
  std::string ascii;
  for (char c : domain) {
    if (static_cast<unsigned char>(c) >= 0x80) return Fail(UrlFailure("non-ASCII domain"));
    if (ForbiddenDomainCodePoint(c)) return Fail(UrlFailure(fmt::format("forbidden domain code point 0x{:02x}", static_cast<unsigned char>(c))));
    ascii += UrlLower(c);
  }
  if (ascii.empty()) return Fail(UrlFailure("empty host"));
  // Tested on the decoded, lowercased text, so an address written with escapes or with "0X" is
  // recognised too.
  if (EndsInANumber(ascii)) return ParseIPv4(ascii);
  return ascii;
}

bool SingleDot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// An escaped dot counts as a dot. Stored segments keep their escapes, so every mix of the two
// spellings has to be compared here.
bool DoubleDot(std::string_view s) {
  if (s.size() == 2) return s == "..";
  std::string lower;
  for (char c : s) lower += UrlLower(c);
  return lower == ".%2e" || lower == "%2e." || lower == "%2e%2e";
}

// A relative reference keeps its base's user, password, host and port.
void CopyAuthority(Url& url, const Url& base) {
  url.username = base.username;
  url.password = base.password;
  url.host = base.host;
  url.port = base.port;
}

// An empty path stays empty, so surplus ".." segments stop at the root.
void ShortenPath(Url& url) {
  if (!url.path.empty()) url.path.pop_back();
}

enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

}  // namespace

bool Url::special() const { return SpecialScheme(scheme); }

// Segments are stored without slashes: "a" and an empty segment give "/a/", one empty segment
// gives "/", and no segments give an empty string.
std::string Url::Pathname() const {
  if (has_opaque_path) return opaque_path;
  std::string out;
  for (const auto& seg : path) {
    out += '/';
    out += seg;
  }
  return out;
}

std::string Url::Href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += '@';
    }
    out += *host;
    if (port) out += fmt::format(":{}", *port);
  }
  // Without a host, a path that starts with an empty segment would print as "//x" and be read back
  // as a host. The added "/." keeps it a path.
  if (!host && !has_opaque_path && path.size() > 1 && path[0].empty()) out += "/.";
  out += Pathname();
  // A query that is present but empty still prints its "?", so it stays distinct from no query;
  // the fragment works the same way.
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::string Url::Origin() const {
  if (scheme == "blob") {
    // The path of a blob URL is itself a URL, and its origin counts if it is http or https. Other
    // inner schemes, and text that does not parse, give "null".
    auto inner = ParseUrl(Pathname());
    if (inner && (inner->scheme == "http" || inner->scheme == "https")) return inner->Origin();
    return "null";
  }
  if (scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp") {
    std::string out = scheme + "://" + host.value_or("");
    if (port) out += fmt::format(":{}", *port);
    return out;
  }
  return "null";
}

Result<Url> ResolveUrl(const Url& base, std::string_view input) { return ParseUrl(input, &base); }

Result<Url> ParseUrl(std::string_view raw, const Url* base) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line
  // breaks anywhere.
  size_t b = 0;
  size_t e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string in;
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') in += c;
  }

  Url url;
  // A state that does not consume the current character does --p, so that the loop's ++p shows the
  // same character to the next state. At p == 0 the unsigned index wraps to its maximum and ++p
  // brings it back to 0.
  State state = State::kSchemeStart;
  std::string buffer;
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  const size_t n = in.size();
  // One past the end stands for the end of input (EOF).
  for (size_t p = 0; p <= n; ++p) {
    const bool eof = p == n;
    // The input may itself contain a NUL, so c alone does not prove the end of input; eof does.
    const char c = eof ? '\0' : in[p];
    const auto remaining = [&](size_t k) -> char { return p + k < n ? in[p + k] : '\0'; };
    switch (state) {
      case State::kSchemeStart:
        if (!eof && UrlAsciiAlpha(c)) {
          buffer += UrlLower(c);
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;
      case State::kScheme:
        if (!eof && (UrlAsciiAlpha(c) || UrlAsciiDigit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += UrlLower(c);
        } else if (c == ':' && !eof) {
          url.scheme = buffer;
          buffer.clear();
          // Must come before the special() tests, because file is special too but has states of
          // its own.
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (url.special() && base && base->scheme == url.scheme) {
            // With the same scheme as the base and no "//" after it, the rest is a relative
            // reference: "http:b" on an http base resolves like "b".
            state = State::kSpecialRelativeOrAuthority;
          } else if (url.special()) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining(1) == '/') {
            state = State::kPathOrAuthority;
            // Skips the first slash, so the next state sees the character after it: a second slash
            // starts an authority, and anything else belongs to the path.
            ++p;
          } else {
            url.has_opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // There was no scheme after all, as in "a/b". The gathered text is dropped and the whole
          // input is read again as a relative reference.
          buffer.clear();
          state = State::kNoScheme;
          p = static_cast<size_t>(-1);  // start over
        }
        break;
      case State::kNoScheme:
        // A base with an opaque path has no segments to resolve against, so only a reference that
        // starts with "#" can use it.
        if (!base || (base->has_opaque_path && c != '#')) return Fail(UrlFailure("relative URL without a base"));
        if (base->has_opaque_path && c == '#') {
          url.scheme = base->scheme;
          url.has_opaque_path = true;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else if (base->scheme != "file") {
          state = State::kRelative;
          --p;
        } else {
          state = State::kFile;
          --p;
        }
        break;
      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining(1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;
      case State::kPathOrAuthority:
        if (c == '/' && !eof) {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kRelative:
        url.scheme = base->scheme;
        if (c == '/' && !eof) {
          state = State::kRelativeSlash;
        } else if (url.special() && c == '\\') {
          state = State::kRelativeSlash;
        } else {
          // Takes everything over from the base, then drops what the reference replaces. For "c"
          // on the path /a/b with a query, the query goes, "b" is removed and kPath adds "c",
          // giving /a/c. An empty reference keeps path and query but not the fragment.
          CopyAuthority(url, *base);
          url.path = base->path;
          url.query = base->query;
          if (c == '?' && !eof) {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#' && !eof) {
            url.fragment = "";
            state = State::kFragment;
          } else if (!eof) {
            url.query.reset();
            ShortenPath(url);
            state = State::kPath;
            --p;
          }
        }
        break;
      case State::kRelativeSlash:
        if (url.special() && (c == '/' || c == '\\') && !eof) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/' && !eof) {
          state = State::kAuthority;
        } else {
          // A single leading slash keeps the base's authority. The base path is not copied, so the
          // new path starts at the root.
          CopyAuthority(url, *base);
          state = State::kPath;
          --p;
        }
        break;
      case State::kSpecialAuthoritySlashes:
        if (c == '/' && remaining(1) == '/') {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          // Both branches lead to the same state: a special scheme may have too few slashes here,
          // and the next state skips surplus ones.
          state = State::kSpecialAuthorityIgnoreSlashes;
          --p;
        }
        break;
      case State::kSpecialAuthorityIgnoreSlashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::kAuthority;
          --p;
        }
        break;
      case State::kAuthority:
        if (c == '@' && !eof) {
          // The earlier "@" turns out to belong to the credentials, so it is put back in escaped
          // form: in "a@b@h" the username becomes "a%40b" and the host is "h".
          if (at_sign_seen) buffer = "%40" + buffer;
          at_sign_seen = true;
          for (char bc : buffer) {
            if (bc == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            EncodeInto(password_token_seen ? url.password : url.username, bc, EncodeSet::kUserinfo);
          }
          buffer.clear();
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return Fail(UrlFailure("credentials without a host"));
          // Goes back to the first character after the last "@", so that kHost reads the host and
          // port again. The extra 1 makes up for the loop's ++p.
          p -= buffer.size() + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += c;
        }
        break;
      case State::kHost:
        // Colons inside brackets belong to an IPv6 address and do not start a port.
        if (c == ':' && !inside_brackets && !eof) {
          if (buffer.empty()) return Fail(UrlFailure("missing host"));
          auto host = ParseHost(buffer, !url.special());
          if (!host) return Fail(host.error());
          url.host = *host;
          buffer.clear();
          state = State::kPort;
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          --p;
          // Other schemes may have an empty host. It is stored as an empty string and not left
          // unset, so Href still writes the "//".
          if (url.special() && buffer.empty()) return Fail(UrlFailure("missing host"));
          auto host = ParseHost(buffer, !url.special());
          if (!host) return Fail(host.error());
          url.host = *host;
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::kPort:
        if (!eof && UrlAsciiDigit(c)) {
          buffer += c;
        } else if (eof || c == '/' || c == '?' || c == '#' || (url.special() && c == '\\')) {
          if (!buffer.empty()) {
            uint32_t port = 0;
            for (char d : buffer) {
              port = port * 10 + static_cast<uint32_t>(d - '0');
              // Checked after each digit, so a long run of digits fails before the 32-bit value
              // can overflow. A colon with no digits after it leaves the port unset.
              if (port > 65535) return Fail(UrlFailure("port out of range"));
            }
            // The scheme's default port is not stored, so URLs with and without it print alike. A
            // scheme without a default never matches and keeps its port.
            if (DefaultPort(url.scheme) == static_cast<uint16_t>(port)) {
              url.port.reset();
            } else {
              url.port = static_cast<uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return Fail(UrlFailure("invalid port"));
        }
        break;
      case State::kFile:
        url.scheme = "file";
        url.host = "";
        if ((c == '/' || c == '\\') && !eof) {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?' && !eof) {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#' && !eof) {
            url.fragment = "";
            state = State::kFragment;
          } else if (!eof) {
            url.query.reset();
            ShortenPath(url);
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileSlash:
        if ((c == '/' || c == '\\') && !eof) {
          state = State::kFileHost;
        } else {
          // With one slash the path is replaced but the host of a file base is kept.
          if (base && base->scheme == "file") url.host = base->host;
          state = State::kPath;
          --p;
        }
        break;
      case State::kFileHost:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (buffer.empty()) {
            url.host = "";
          } else {
            auto host = ParseHost(buffer, false);
            if (!host) return Fail(host.error());
            // For file URLs "localhost" means the same as no host, so both are stored as an empty
            // string.
            url.host = *host == "localhost" ? "" : *host;
            buffer.clear();
          }
          state = State::kPathStart;
        } else {
          buffer += c;
        }
        break;
      case State::kPathStart:
        if (url.special()) {
          state = State::kPath;
          // Steps back at the end of input so that kPath runs once more and adds an empty segment;
          // the path of a special URL is then "/" and not empty.
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (c == '?' && !eof) {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#' && !eof) {
          url.fragment = "";
          state = State::kFragment;
        } else if (!eof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;
      case State::kPath:
        if (eof || c == '/' || (url.special() && c == '\\') || c == '?' || c == '#') {
          const bool slash = !eof && (c == '/' || (url.special() && c == '\\'));
          // Segments are handled when their end is reached. After "/a/b/.." the ".." removes "b",
          // and because no slash follows, an empty segment is added, giving "/a/". A "." followed
          // by a slash adds nothing.
          if (DoubleDot(buffer)) {
            ShortenPath(url);
            if (!slash) url.path.emplace_back();
          } else if (SingleDot(buffer) && !slash) {
            url.path.emplace_back();
          } else if (!SingleDot(buffer)) {
            // Empty segments are kept, so a doubled slash inside a path survives.
            url.path.push_back(buffer);
          }
          buffer.clear();
          if (c == '?' && !eof) {
            url.query = "";
            state = State::kQuery;
          } else if (c == '#' && !eof) {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          EncodeInto(buffer, c, EncodeSet::kPath);
        }
        break;
      case State::kOpaquePath:
        if (c == '?' && !eof) {
          url.query = "";
          state = State::kQuery;
        } else if (c == '#' && !eof) {
          url.fragment = "";
          state = State::kFragment;
        } else if (!eof) {
          EncodeInto(url.opaque_path, c, EncodeSet::kC0);
        }
        break;
      case State::kQuery:
        if ((c == '#' && !eof) || eof) {
          for (char qc : buffer) {
            // By now the scheme is settled, and it picks the set: a single quote is escaped only
            // in the query of a special URL.
            EncodeInto(*url.query, qc, url.special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
          }
          buffer.clear();
          if (!eof) {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer += c;
        }
        break;
      case State::kFragment:
        // A further "#" is ordinary text here and is kept unescaped.
        if (!eof) EncodeInto(*url.fragment, c, EncodeSet::kFragment);
        break;
    }
  }
  return url;
}

}  // namespace glowdeck::shell
