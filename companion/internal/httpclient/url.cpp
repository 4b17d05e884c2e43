/*
 * Splits URLs into their parts, puts them back together, resolves references against a base, and
 * escapes, parses and rewrites queries. ParseURL cuts pieces off the text in a fixed order and
 * keeps them in their escaped form, so Render can print them back without escaping anything.
 * ResolveReference works on two parsed values and builds a third. The query functions take raw
 * text: ParseQuery splits first and decodes afterwards, QueryValue searches its result, and
 * EncodeQuery turns decoded pairs back into text. No state is shared between calls.
 */
#include "httpclient/url.hpp"

#include <algorithm>
#include <vector>

#include "base/text.hpp"
#include "httpclient/query.hpp"

namespace glowdeck::httpclient {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
// Gives 0 to 15 for a hex digit of either case and -1 for anything else, which the escape checks
// test for before the value is used.
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error ParseError(std::string_view raw, const std::string& reason) {
  return NewError(fmt::format("parse {}: {}", Quote(raw), reason));
}

// Characters allowed unescaped in a host (letters, digits and the
// sub-delimiters an authority may carry).
bool ValidHostChar(char c) {
  // Bytes of non-ASCII names pass as they are. The cast matters where char is signed, since such
  // bytes would then be negative and fail the comparison.
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  if (IsAlpha(c) || IsDigit(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
    case '%':
      return true;
    default:
      return false;
  }
}

// Takes the port with its leading colon. Nothing at all and a bare ":" both pass, so "host:" is
// accepted and Port() then returns "". The number's range is not checked.
bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1)) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// The result is the reason for refusal; nullopt means the host is accepted.
std::optional<std::string> CheckHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    // A bracketed host holds colons of its own, so the port is looked for only after the "]":
    // "[::1]:443" leaves ":443" to check.
    size_t end = host.find(']');
    if (end == std::string_view::npos) return std::string("missing ']' in host");
    std::string_view port = host.substr(end + 1);
    if (!ValidOptionalPort(port)) return fmt::format("invalid port {} after host", Quote(port));
    return std::nullopt;
  }
  size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    if (!ValidOptionalPort(port)) return fmt::format("invalid port {} after host", Quote(port));
  }
  for (size_t i = 0; i < host.size(); ++i) {
    char c = host[i];
    if (c == '%') {
      // Both hex digits must lie inside the text: for a trailing "%4", i + 2 equals the size and
      // the escape is refused. After a good escape the loop moves on by one, and the two digits
      // pass as ordinary host characters.
      if (i + 2 >= host.size() || Unhex(host[i + 1]) < 0 || Unhex(host[i + 2]) < 0) {
        return fmt::format("invalid URL escape {}", Quote(host.substr(i, 3)));
      }
      continue;
    }
    if (!ValidHostChar(c)) return fmt::format("invalid character {} in host name", Quote(std::string(1, c)));
  }
  return std::nullopt;
}

// Like CheckHost, returns a reason on failure and nullopt when every "%" is followed by two hex
// digits. The message quotes at most three characters, fewer at the end of the text.
std::optional<std::string> CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
      std::string_view bad = s.substr(i, 3);
      return fmt::format("invalid URL escape {}", Quote(bad));
    }
  }
  return std::nullopt;
}

}  // namespace

// The order of the cuts decides what each delimiter means: fragment, scheme, query, then authority
// and path. A "?" after "#" belongs to the fragment, and a "/" or "@" in the query cannot be
// mistaken for part of the authority.
Result<Url> ParseURL(std::string_view raw) {
  for (char c : raw) {
    // Without the cast, a signed char would make UTF-8 bytes negative and refuse them as control
    // characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return Fail(ParseError(raw, "net/url: invalid control character in URL"));
    }
  }
  Url u;
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A scheme cannot begin with a digit or sign, so the text is read as having none; later
      // checks decide whether it is a valid relative reference.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(ParseError(raw, "missing protocol scheme"));
      u.scheme = ToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Remembers a lone "?", which an empty raw_query cannot show: "/a?" and "/a" stay distinct
    // when printed or resolved.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("/")) {
    // A scheme with no slash after it makes the rest opaque, with host and path left empty:
    // "localhost:8080/x" gives scheme "localhost" and opaque "8080/x".
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    size_t slash = rest.find('/');
    // Reached only without a scheme, for text such as "1a:b". A colon after the first slash is
    // fine, as in "./1a:b".
    if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
      return Fail(ParseError(raw, "first path segment in URL cannot contain colon"));
    }
  }
  if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) authority = authority.substr(0, slash);
    std::string_view host = authority;
    // The host starts after the last "@". An earlier one stays in the userinfo, where the loop
    // below refuses it.
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = std::string(authority.substr(0, at));
      u.has_userinfo = true;
      host = authority.substr(at + 1);
      for (char c : u.userinfo) {
        if (c == '/' || c == '?' || c == '#' || c == '@' || c == ' ') {
          return Fail(ParseError(raw, "net/url: invalid userinfo"));
        }
      }
    }
    if (auto bad = CheckHost(host)) return Fail(ParseError(raw, *bad));
    u.host = std::string(host);
  }
  // Only the path is checked here; escapes in the query are judged when QueryUnescape decodes
  // them.
  if (auto bad = CheckEscapes(rest)) return Fail(ParseError(raw, *bad));
  u.path = std::string(rest);
  return u;
}

// Drops the port and the brackets: "[::1]:443" finds "]" at 4 and takes 3 characters from 1,
// giving "::1".
std::string Url::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return std::string(h.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end == std::string_view::npos) return "";
    // Skips the colons inside the brackets, so the search below finds the one before the port.
    start = end + 1;
  }
  size_t colon = h.find(':', start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

// Shared by String and Redacted, which differ only in how the userinfo is printed. A non-empty
// opaque part replaces authority and path altogether.
static std::string Render(const Url& u, bool redact) {
  std::string out;
  if (!u.scheme.empty()) {
    out += u.scheme;
    out += ':';
  }
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    if (!u.scheme.empty() || !u.host.empty() || u.has_userinfo) {
      if (!u.host.empty() || !u.path.empty() || u.has_userinfo) out += "//";
      if (u.has_userinfo) {
        std::string info = u.userinfo;
        if (redact) {
          size_t colon = info.find(':');
          // Keeps the user name and hides what follows the first colon: "user:pw" becomes
          // "user:xxxxx".
          if (colon != std::string::npos) info = info.substr(0, colon) + ":xxxxx";
        }
        out += info;
        out += '@';
      }
      out += u.host;
    }
    // Keeps a path set without a leading slash from running into the host name.
    if (!u.path.empty() && u.path[0] != '/' && !u.host.empty()) out += '/';
    out += u.path;
  }
  if (u.force_query || !u.raw_query.empty()) {
    out += '?';
    out += u.raw_query;
  }
  if (!u.fragment.empty()) {
    out += '#';
    out += u.fragment;
  }
  return out;
}

std::string Url::String() const { return Render(*this, false); }
std::string Url::Redacted() const { return Render(*this, true); }

namespace {

// Removes "." and ".." segments (RFC 3986 section 5.2.4); a path ending in
// a dot segment keeps its trailing slash.
std::string RemoveDotSegments(std::string_view path) {
  if (path.empty()) return "";
  const bool absolute = path.front() == '/';
  std::vector<std::string_view> out;
  bool trailing = false;
  size_t start = absolute ? 1 : 0;
  // The bound is inclusive so that a path ending in "/" yields one last empty segment, which
  // restores that slash: "/a/" gives "a" and "", joined again as "/a/".
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view seg = path.substr(start, end - start);
    const bool last = end == path.size();
    if (seg == ".") {
      trailing = last;
    } else if (seg == "..") {
      // With nothing left to remove, ".." is dropped, so an absolute path cannot climb above its
      // root. "/a/b/.." removes "b" and, being last, sets trailing: the result is "/a/".
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(seg);
      trailing = false;
    }
    start = end + 1;
  }
  std::string result = absolute ? "/" : "";
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '/';
    result += out[i];
  }
  if (trailing && !result.ends_with('/')) result += '/';
  return result;
}

// The reference path merged with the base's (RFC 3986 section 5.2.3).
std::string MergePaths(const Url& base, std::string_view ref_path) {
  if (!base.host.empty() && base.path.empty()) return "/" + std::string(ref_path);
  const size_t slash = base.path.rfind('/');
  if (slash == std::string::npos) return std::string(ref_path);
  // Replaces what follows the base's last slash: "/a/b" with "c" gives "/a/c".
  return base.path.substr(0, slash + 1) + std::string(ref_path);
}

}  // namespace

Url ResolveReference(const Url& base, const Url& ref) {
  Url out = ref;
  if (!ref.scheme.empty()) {
    out.path = RemoveDotSegments(ref.path);
    return out;
  }
  out.scheme = base.scheme;
  // A reference with its own authority takes only the scheme from the base; the base's userinfo
  // does not follow to another host.
  if (!ref.host.empty() || ref.has_userinfo) {
    out.path = RemoveDotSegments(ref.path);
    return out;
  }
  out.host = base.host;
  out.userinfo = base.userinfo;
  out.has_userinfo = base.has_userinfo;
  out.opaque.clear();
  if (ref.path.empty()) {
    out.path = base.path;
    // The base's query is inherited only when the reference has neither path nor query. A lone "?"
    // counts as a query and so clears it.
    if (ref.raw_query.empty() && !ref.force_query) {
      out.raw_query = base.raw_query;
      out.force_query = base.force_query;
    }
  } else if (ref.path.front() == '/') {
    out.path = RemoveDotSegments(ref.path);
  } else {
    out.path = RemoveDotSegments(MergePaths(base, ref.path));
  }
  return out;
}

// Escapes a key or value for a query, with a space as "+": "a b&c" becomes "a+b%26c".
std::string QueryEscape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      // The unsigned value keeps the table index within 0 to 15 for bytes of 0x80 and above.
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

// Escapes one path segment: "/" becomes "%2F", so it cannot split the segment. A space becomes
// "%20", since "+" stands for itself in a path and is kept.
std::string PathEscape(std::string_view s) {
  static constexpr std::string_view kKept = "-._~$&+,;=:@";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsAlpha(c) || IsDigit(c) || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        return Fail(Errorf("invalid URL escape {}", Quote(s.substr(i, 3))));
      }
      // For "%2B" this is 2 * 16 + 11 = 43, a literal "+". It is appended directly, so it is not
      // turned into a space.
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Splits on "&" and the first "=" before decoding, so an escaped "%26" stays inside its value.
// Pairs that are empty or fail to decode are skipped without an error, and a key without "=" gets
// an empty value: "a=1&&b=%4&d" gives ("a", "1") and ("d", "").
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw_query.empty()) {
    std::string_view pair = raw_query;
    size_t amp = raw_query.find('&');
    if (amp != std::string_view::npos) {
      pair = raw_query.substr(0, amp);
      raw_query = raw_query.substr(amp + 1);
    } else {
      raw_query = {};
    }
    // A ";" makes the pair invalid, as strict query parsers treat it.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    std::string_view key = pair, value;
    if (size_t eq = pair.find('='); eq != std::string_view::npos) {
      key = pair.substr(0, eq);
      value = pair.substr(eq + 1);
    }
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// Returns the first match of the decoded key; later duplicates are ignored. found may be null, and
// it alone tells a missing key from an empty value.
std::string QueryValue(std::string_view raw_query, std::string_view key, bool* found) {
  for (auto& [k, v] : ParseQuery(raw_query)) {
    if (k == key) {
      if (found) *found = true;
      return v;
    }
  }
  if (found) *found = false;
  return "";
}

std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Each pair writes at least "=", so out is empty only before the first one, even when keys and
    // values are empty.
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

}  // namespace glowdeck::httpclient
