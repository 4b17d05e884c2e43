/*
 * Turns a request's target into a path and a multimap of parameters, and holds the lookups and
 * setters for header fields. RequestFromTarget cuts the target at the first '?', decodes the path
 * and hands the rest to ParseQuery, which splits it before it decodes the pieces. That order lets
 * an escaped '?', '&' or '=' count as data and not as a separator. Malformed escapes are kept as
 * text, so none of these steps reports an error.
 */
#include "httpserver/message.hpp"

#include <algorithm>
#include <set>

namespace glowdeck::httpserver {
namespace {

char MessageLowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Reads exactly count hex digits starting at at. On false, value may hold a partial result, so
// callers use it only on true. "2f" gives 2 * 16 + 15 = 47.
bool MessageHexDigits(std::string_view text, size_t at, size_t count, unsigned& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (size_t i = at; i < at + count; ++i) {
    const char c = text[i];
    unsigned d = 0;
    if (c >= '0' && c <= '9') {
      // Setting bit 0x20 maps 'A' to 'F' onto 'a' to 'f', so one range test covers both cases.
      d = static_cast<unsigned>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = static_cast<unsigned>((c | 0x20) - 'a' + 10);
    } else {
      return false;
    }
    value = value * 16 + d;
  }
  return true;
}

// A code point below 0x10000 as UTF-8; surrogates give nothing.
void MessageAppendUtf8(unsigned code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    // The top bits go in the lead byte and six bits in each byte after it: 0xE9 becomes C3 A9.
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0xD800 || code >= 0xE000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// The first value under key in a multimap; "" when absent.
template <class Map>
std::string MessageFirstValue(const Map& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

bool MessageHasCrLf(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// The non-empty pieces of text between separators, without surrounding
// spaces and tabs.
template <class Fn>
void MessageSplit(std::string_view text, char sep, Fn fn) {
  size_t start = 0;
  while (start <= text.size()) {
    // A missing separator gives npos; clamped to the size, it makes the rest the last piece and
    // puts the next start past the end, which ends the loop.
    size_t end = std::min(text.find(sep, start), text.size());
    std::string_view piece = text.substr(start, end - start);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (!piece.empty()) fn(piece);
    start = end + 1;
  }
}

}  // namespace

bool FieldNameLess::operator()(const std::string& a, const std::string& b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Compared as unsigned, bytes from 0x80 up sort after ASCII whether or not char is signed.
    return static_cast<unsigned char>(MessageLowerAscii(x)) < static_cast<unsigned char>(MessageLowerAscii(y));
  });
}

std::string HttpRequest::get_header_value(const std::string& name) const { return MessageFirstValue(headers, name); }

std::string HttpRequest::get_param_value(const std::string& key) const { return MessageFirstValue(params, key); }

std::string Response::get_header_value(const std::string& name) const { return MessageFirstValue(headers, name); }

void Response::set_header(const std::string& name, const std::string& value) {
  if (!MessageHasCrLf(name) && !MessageHasCrLf(value)) headers.emplace(name, value);
}

void Response::set_content(std::string content, const std::string& content_type) {
  body = std::move(content);
  // The map ignores case, so this also removes a "content-type" field, and every one if there are
  // several.
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
}

std::string PercentDecode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    unsigned value = 0;
    if (c == '%' && i + 1 < text.size() && text[i + 1] == 'u' && MessageHexDigits(text, i + 2, 4, value)) {
      MessageAppendUtf8(value, out);
      // The loop's own step adds one, so all six characters of "%uXXXX" are passed. Decoded output
      // is never scanned again: "%2541" gives "%41".
      i += 5;
    } else if (c == '%' && i + 1 < text.size() && text[i + 1] != 'u' && MessageHexDigits(text, i + 1, 2, value)) {
      out += static_cast<char>(value);
      i += 2;
    } else if (c == '+' && plus_as_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

void ParseQuery(std::string_view query, Params& params) {
  std::set<std::string_view> seen;
  MessageSplit(query, '&', [&](std::string_view pair) {
    // Pairs are compared before decoding, so "a=b&a=%62" adds two equal entries. The views point
    // into query, which outlives the set.
    if (!seen.insert(pair).second) return;
    std::string_view key;
    std::string_view value;
    // The first piece becomes the key and each later one overwrites the value: "k=a=b" ends with
    // "b", and "=b" has the key "b".
    MessageSplit(pair, '=', [&](std::string_view piece) { (key.empty() ? key : value) = piece; });
    if (!key.empty()) params.emplace(PercentDecode(key, true), PercentDecode(value, true));
  });
}

HttpRequest RequestFromTarget(std::string method, std::string target) {
  HttpRequest http;
  http.method = std::move(method);
  const size_t q = target.find('?');
  http.path = PercentDecode(std::string_view(target).substr(0, q), false);
  if (q != std::string::npos) ParseQuery(std::string_view(target).substr(q + 1), http.params);
  // Moved last, because the views used above point into target.
  http.target = std::move(target);
  return http;
}

}  // namespace glowdeck::httpserver
