// URLs as the web view reads them (the WHATWG URL Standard): parsing against
// an optional base, the normalised text form, origins and opaque hosts. The
// shell compares and writes origins in this form, so an origin read from the
// runtime's endpoint file is written exactly as the web view would show it
// ("http://127.0.0.1:47832/").
//
// Domains are ASCII only: a host with other characters fails to parse
// (there is no IDNA mapping here; the shell only deals with loopback
// addresses and its own schemes).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace glowdeck::shell {

struct Url {
  std::string scheme;  // lower-case, without ":"
  std::string username;
  std::string password;
  // Serialised host: "127.0.0.1", "[::1]", "example.com", an opaque host,
  // or "" (an empty host, as in "file:///x"); none when there is no
  // authority at all ("mailto:x").
  std::optional<std::string> host;
  std::optional<uint16_t> port;  // none for the scheme's default port
  bool has_opaque_path = false;
  std::string opaque_path;        // when has_opaque_path
  std::vector<std::string> path;  // segments, escaped, otherwise
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  bool special() const;
  // The whole URL in its normalised text form (href).
  std::string Href() const;
  // "scheme://host[:port]" for http, https, ws, wss and ftp (and a blob
  // URL's inner one); "null" for every other (opaque) origin.
  std::string Origin() const;
  // "/a/b", or the opaque path.
  std::string Pathname() const;

  bool operator==(const Url&) const = default;
};

// Fails with "invalid URL" wrapped around the reason.
[[nodiscard]] Result<Url> ParseUrl(std::string_view input, const Url* base = nullptr);

// input resolved against base ("../x" and the like).
[[nodiscard]] Result<Url> ResolveUrl(const Url& base, std::string_view input);

}  // namespace glowdeck::shell
