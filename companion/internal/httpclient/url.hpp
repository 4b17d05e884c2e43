// URL parsing and query encoding with the rules device targets and the
// system's messages rely on: the scheme is lower-cased, the path, query and
// fragment are kept as written (escaped form), and errors read the way the
// system's texts quote them ("parse \"x\": ...").
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace glowdeck::httpclient {

struct Url {
  std::string scheme;    // lower-cased
  std::string userinfo;  // as written, without the "@"
  bool has_userinfo = false;
  std::string host;          // host with any ":port", as written
  std::string path;          // escaped form as written
  std::string raw_query;     // without "?"
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;      // without "#"
  bool has_fragment = false;
  // Text after "scheme:" when no "//" follows (mailto:x); rare here.
  std::string opaque;

  // The host without a port and without IPv6 brackets.
  std::string Hostname() const;
  // The port text after the host, or "".
  std::string Port() const;
  std::string String() const;
  // String() with any password in the user information replaced by
  // "xxxxx", for error texts.
  std::string Redacted() const;
};

// Parses an absolute or relative URL. Errors read
// `parse "<raw>": <reason>`.
Result<Url> ParseURL(std::string_view raw);

// ref resolved against base as a relative reference (RFC 3986 section 5.2):
// a reference with a scheme or an authority stands alone, "/x" replaces
// the path, "x" and "../x" are merged with base's folder; dot segments are
// removed in every case.
Url ResolveReference(const Url& base, const Url& ref);

// Query component escaping: space as "+", unreserved characters kept,
// everything else as %XX.
std::string QueryEscape(std::string_view s);
// The inverse; fails on a bad escape.
Result<std::string> QueryUnescape(std::string_view s);
// One path segment: unreserved characters and "$&+,;=:@" kept, everything
// else (a "/" too) as %XX.
std::string PathEscape(std::string_view s);

// key=value pairs in order; pairs that do not decode are dropped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);
// The first value of key, or "" (found tells the two apart).
std::string QueryValue(std::string_view raw_query, std::string_view key, bool* found = nullptr);

}  // namespace glowdeck::httpclient
