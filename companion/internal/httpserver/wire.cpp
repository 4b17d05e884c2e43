/*
 * Parses HTTP/1.x request heads and chunked bodies from raw bytes and writes response heads, with
 * no socket in sight. FindHeadEnd tells where a buffered head stops, and ParseRequestHead turns
 * that stretch into a RequestHead or into a status and reason for refusing it. The framing it
 * picks says whether a body is counted by Content-Length or has to go through ChunkedDecoder. The
 * decoder carries its state from one Feed to the next, so a body may arrive in pieces; the other
 * functions remember nothing. Heads and trailers share one field-line check, and conflicting body
 * lengths are refused rather than guessed at.
 */
#include "httpserver/wire.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.hpp"

namespace glowdeck::httpserver {
namespace {

// Applies to chunk-size lines and trailer lines alike, without their CRLF.
constexpr size_t kWireMaxChunkLine = 4096;
constexpr size_t kWireMaxTrailerBytes = 16 << 10;
constexpr int kWireMaxLengthDigits = 18;  // below 2^63

bool WireIsTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 folds 'A' (0x41) onto 'a' (0x61). Bytes from 0x80 up keep their high bit, so
  // they stay above 'z' and fail.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool WireIsToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return WireIsTokenChar(static_cast<unsigned char>(c)); });
}

// Visible characters and obs-text; no white space or controls.
bool WireIsTargetChar(unsigned char c) { return c > 0x20 && c != 0x7f; }

// The parameter is unsigned so that bytes from 0x80 up pass; as negative chars they would fail c
// >= 0x20.
bool WireIsFieldValueChar(unsigned char c) { return c == '\t' || (c >= 0x20 && c != 0x7f); }

bool WireIsOWS(char c) { return c == ' ' || c == '\t'; }

std::string_view WireTrimOWS(std::string_view s) {
  while (!s.empty() && WireIsOWS(s.front())) s.remove_prefix(1);
  while (!s.empty() && WireIsOWS(s.back())) s.remove_suffix(1);
  return s;
}

// Builds a fresh result, so whatever was parsed before the fault is dropped.
HeadResult WireRefuse(int status, std::string reason) {
  HeadResult r;
  r.fault = HeadFault{status, std::move(reason)};
  return r;
}

// Content-Length as written after the colon: optional leading white space,
// then digits only. Lists ("2, 2"), signs, trailing white space and
// anything else are refused.
bool WireParseLengthValue(std::string_view raw, uint64_t& out) {
  while (!raw.empty() && WireIsOWS(raw.front())) raw.remove_prefix(1);
  // Counts characters, so zeros in front use up the limit too. The cap keeps the sum below from
  // wrapping.
  if (raw.empty() || raw.size() > kWireMaxLengthDigits) return false;
  uint64_t v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  // Written only on success; a refused value leaves out as it was.
  out = v;
  return true;
}

// A field line as the head and the trailer both take it: a token name, a
// colon, then visible characters, spaces and tabs. nullptr when it holds, or
// why not.
const char* WireFieldLineFault(std::string_view field) {
  // The empty test comes first because front() on an empty view is undefined.
  if (field.empty() || WireIsOWS(field.front())) return "obsolete line folding";
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return "field without a colon";
  // The name is not trimmed: "Host : x" is refused because a space is no token character.
  if (!WireIsToken(field.substr(0, colon))) return "malformed field name";
  std::string_view raw = field.substr(colon + 1);
  if (!std::all_of(raw.begin(), raw.end(), [](char c) { return WireIsFieldValueChar(static_cast<unsigned char>(c)); })) {
    return "control character in a field value";
  }
  return nullptr;
}

// quoted-string = DQUOTE *( qdtext / "\" (HTAB / SP / VCHAR / obs-text) ) DQUOTE,
// starting at s[pos]. The position after it, or npos.
size_t WireQuotedStringEnd(std::string_view s, size_t pos) {
  if (pos >= s.size() || s[pos] != '"') return std::string_view::npos;
  for (size_t i = pos + 1; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\') {
      // Steps over the escaped character, so an escaped quote does not close the string. A
      // backslash as the last character has nothing to escape and fails.
      if (++i == s.size() || !WireIsFieldValueChar(static_cast<unsigned char>(s[i]))) return std::string_view::npos;
    } else if (!WireIsFieldValueChar(c)) {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// chunk-ext = *( BWS ";" BWS ext-name [ BWS "=" BWS ext-val ] ), ext-name a
// token, ext-val a token or a quoted string.
bool WireIsChunkExt(std::string_view s) {
  auto skip_ows = [&](size_t i) {
    while (i < s.size() && WireIsOWS(s[i])) ++i;
    return i;
  };
  auto token_end = [&](size_t i) {
    while (i < s.size() && WireIsTokenChar(static_cast<unsigned char>(s[i]))) ++i;
    return i;
  };
  // An empty string or one of only white space is accepted. In ;a="x;y" ;b the quoted value spans
  // 3 to 8, so its inner semicolon is not taken for a separator, and the loop resumes at the one
  // at 9.
  size_t i = skip_ows(0);
  while (i < s.size()) {
    if (s[i] != ';') return false;
    i = skip_ows(i + 1);
    size_t end = token_end(i);
    if (end == i) return false;
    i = skip_ows(end);
    if (i < s.size() && s[i] == '=') {
      i = skip_ows(i + 1);
      // A token value must have at least one character, so "a=" fails with end == i, while an
      // empty quoted string still spans its two quotes and passes.
      end = i < s.size() && s[i] == '"' ? WireQuotedStringEnd(s, i) : token_end(i);
      if (end == std::string_view::npos || end == i) return false;
      i = skip_ows(end);
    }
  }
  return true;
}

// Compares whole list items, so "closed" does not count as "close". For the last item comma is
// npos, and substr then takes the rest.
bool WireHasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = WireTrimOWS(list.substr(0, comma));
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// Skips blank lines before the request line first; otherwise two of them would look like a
// finished head. The result counts from the start of buf, skipped bytes included: two blank lines
// and "GET / HTTP/1.1" with its ending give 4 + 14 + 4 = 22. It is npos until the closing empty
// line has arrived.
size_t FindHeadEnd(std::string_view buf) {
  size_t start = 0;
  while (buf.substr(start).starts_with("\r\n")) start += 2;
  size_t end = buf.find("\r\n\r\n", start);
  return end == std::string_view::npos ? std::string_view::npos : end + 4;
}

// Expects one head through its empty line, as FindHeadEnd delimits it. The views below point into
// text, but the result holds copies and does not depend on it afterwards.
HeadResult ParseRequestHead(std::string_view text) {
  while (text.starts_with("\r\n")) text.remove_prefix(2);
  if (!text.ends_with("\r\n\r\n")) return WireRefuse(400, "head does not end with an empty line");
  text.remove_suffix(2);  // each line below keeps its own CRLF

  // Lines end in CRLF; a CR or LF anywhere else is refused.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    // Always found: text ends in CRLF here, and each pass removes a line together with its own.
    size_t crlf = text.find("\r\n");
    std::string_view line = text.substr(0, crlf);
    // In "a\r\r\n" the line is "a\r", so a CR just before the line end is caught as well.
    if (line.find_first_of("\r\n") != std::string_view::npos) return WireRefuse(400, "bare CR or LF");
    lines.push_back(line);
    text.remove_prefix(crlf + 2);
  }
  if (lines.empty()) return WireRefuse(400, "no request line");

  HeadResult r;
  RequestHead& h = r.head;
  // method SP request-target SP HTTP-version
  std::string_view line = lines[0];
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed. Two in a row, as in "GET  HTTP/1.1", get past this but leave
  // an empty target, which is refused below.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return WireRefuse(400, "malformed request line");
  }
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!WireIsToken(method)) return WireRefuse(400, "malformed method");
  if (target.empty() ||
      !std::all_of(target.begin(), target.end(), [](char c) { return WireIsTargetChar(static_cast<unsigned char>(c)); })) {
    return WireRefuse(400, "malformed request target");
  }
  // The size test comes first so that the fixed indexes after it stay in range.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return WireRefuse(400, "malformed version");
  }
  // A well-formed version with another major number, such as HTTP/2.0, gets 505 instead of the 400
  // for bad syntax.
  if (version[5] != '1') return WireRefuse(505, "unsupported version");
  h.method = std::string(method);
  h.target = std::string(target);
  h.minor_version = version[7] - '0';

  bool have_length = false;
  bool have_coding = false;
  bool have_host = false;
  bool close = false;
  bool keep_alive_token = false;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view field = lines[i];
    // Must precede the split: it guarantees that the colon exists.
    if (const char* fault = WireFieldLineFault(field)) return WireRefuse(400, fault);
    size_t colon = field.find(':');
    std::string_view name = field.substr(0, colon);
    std::string_view raw = field.substr(colon + 1);
    std::string_view value = WireTrimOWS(raw);
    if (EqualFold(name, "Content-Length")) {
      uint64_t n = 0;
      // Takes raw, not the trimmed value, so that trailing white space is still there to be
      // refused.
      if (!WireParseLengthValue(raw, n)) return WireRefuse(400, "malformed Content-Length");
      // Repeats are compared as numbers: "5" and "05" agree and are accepted, "5" and "6" are not.
      if (have_length && n != h.content_length) return WireRefuse(400, "conflicting Content-Length");
      have_length = true;
      h.content_length = n;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      if (have_coding) return WireRefuse(400, "more than one Transfer-Encoding");
      have_coding = true;
      if (!EqualFold(value, "chunked")) {
        // Chunked must come last; other codings are not taken.
        size_t comma = value.rfind(',');
        bool chunked_last = comma != std::string_view::npos && EqualFold(WireTrimOWS(value.substr(comma + 1)), "chunked");
        // "gzip, chunked" is delimited but cannot be decoded here, hence 501. "gzip" or "chunked,
        // gzip" does not end in chunked, so the end of the body cannot be found, hence 400.
        return chunked_last ? WireRefuse(501, "unsupported transfer coding") : WireRefuse(400, "body length unknown");
      }
    } else if (EqualFold(name, "Host")) {
      if (have_host) return WireRefuse(400, "more than one Host");
      have_host = true;
    } else if (EqualFold(name, "Connection")) {
      // The flags add up over several Connection fields, so their order does not matter.
      if (WireHasToken(value, "close")) close = true;
      if (WireHasToken(value, "keep-alive")) keep_alive_token = true;
    } else if (EqualFold(name, "Expect")) {
      if (EqualFold(value, "100-continue")) h.expect_continue = true;
    }
    h.fields.emplace_back(std::string(name), std::string(value));
  }
  // Checked after the loop because the two fields may come in either order.
  if (have_coding && have_length) return WireRefuse(400, "both Content-Length and Transfer-Encoding");
  if (have_coding && h.minor_version == 0) return WireRefuse(400, "Transfer-Encoding in HTTP/1.0");
  if (have_coding) {
    h.framing = RequestHead::Framing::kChunked;
  } else if (have_length) {
    h.framing = RequestHead::Framing::kLength;
  }
  // A close token wins over keep-alive. Without either, 1.1 stays open and 1.0 closes; 1.0 stays
  // open only with keep-alive.
  h.keep_alive = !close && (h.minor_version >= 1 || keep_alive_token);
  // With no body to come there is nothing to tell the client to continue with.
  if (h.framing == RequestHead::Framing::kNone || (h.framing == RequestHead::Framing::kLength && h.content_length == 0)) {
    h.expect_continue = false;
  }
  r.ok = true;
  return r;
}

// Decodes as far as in and room allow, appending data to out. The caller drops the first used
// bytes of in and passes the rest again with what follows, since an incomplete line is left
// unconsumed. kMore means that input or room ran out. After kBad, out may still hold data appended
// earlier in the same call.
ChunkedDecoder::Step ChunkedDecoder::Feed(std::string_view in, size_t& used, std::string& out, size_t room) {
  used = 0;
  auto line = [&](std::string_view& got) -> Step {
    size_t crlf = in.find("\r\n", used);
    if (crlf == std::string_view::npos) {
      // Refuses an overlong line before its end has arrived, so the caller need not keep buffering
      // for a CRLF that may never come.
      return in.size() - used > kWireMaxChunkLine ? Bad() : Step::kMore;
    }
    if (crlf - used > kWireMaxChunkLine) return Bad();
    // Lines end in CRLF only: the size, extension and field grammars below
    // take no CR or LF, which whatever read the bytes before us may have
    // taken for a line end.
    got = in.substr(used, crlf - used);
    used = crlf + 2;
    return Step::kDone;
  };
  while (true) {
    switch (state_) {
      case State::kSize: {
        std::string_view l;
        // On kMore neither used nor state_ has moved, so the next Feed reads this line again from
        // its start.
        if (Step s = line(l); s != Step::kDone) return s;
        // chunk-size [ chunk-ext ]; extensions must be well formed, and
        // are then ignored.
        const size_t ext = std::min(l.find_first_of("; \t"), l.size());
        if (!WireIsChunkExt(l.substr(ext))) return Bad();
        std::string_view size = l.substr(0, ext);
        // Fifteen hex digits stay below 2^60, so n cannot overflow. Leading zeros count as digits.
        if (size.empty() || size.size() > 15) return Bad();
        uint64_t n = 0;
        for (char c : size) {
          // For "1A" the digits are 1 and 10, which makes n 1 * 16 + 10 = 26.
          int d = (c >= '0' && c <= '9') ? c - '0' : ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') ? (c | 0x20) - 'a' + 10 : -1;
          if (d < 0) return Bad();
          n = n * 16 + static_cast<uint64_t>(d);
        }
        left_ = n;
        state_ = n == 0 ? State::kTrailer : State::kData;
        break;
      }
      case State::kData: {
        // left_ is above zero in this state, so past this check each pass takes at least one byte.
        if (used == in.size() || room == 0) return Step::kMore;
        // With 10 bytes left in the chunk, 4 unread and room for 6, this takes 4 and leaves left_
        // at 6.
        size_t n = std::min<uint64_t>({left_, in.size() - used, room});
        out.append(in.substr(used, n));
        used += n;
        room -= n;
        left_ -= n;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd:
        // Waits for both bytes without consuming a lone CR; otherwise the next call would see only
        // the LF and refuse it.
        if (in.size() - used < 2) return Step::kMore;
        if (in.substr(used, 2) != "\r\n") return Bad();
        used += 2;
        state_ = State::kSize;
        break;
      case State::kTrailer: {
        std::string_view l;
        size_t before = used;
        if (Step s = line(l); s != Step::kDone) return s;
        // Counts the CRLF too and adds up across calls. A line that had to wait is counted once,
        // because used had not moved.
        trailer_bytes_ += used - before;
        if (trailer_bytes_ > kWireMaxTrailerBytes) return Bad();
        // The empty line ends the body, and used now stands just past it: bytes after that are not
        // part of this body.
        if (l.empty()) {
          state_ = State::kDone;
          return Step::kDone;
        }
        // Trailer fields are checked and then dropped; none reach the caller.
        if (WireFieldLineFault(l)) return Bad();
        break;
      }
      // Further calls consume nothing, as used was reset to 0.
      case State::kDone:
        return Step::kDone;
      case State::kBad:
        return Step::kBad;
    }
  }
}

// Empty for a status not listed; FormatResponseHead then puts a word of its own in its place.
std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Content";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return {};
  }
}

// The 1xx statuses count as bodiless too, so a 101 goes out without a Content-Length.
bool StatusHasBody(int status) { return status >= 200 && status != 204 && status != 304; }

std::string FormatResponseHead(int status, const std::vector<std::pair<std::string, std::string>>& fields,
                               size_t body_size, bool close) {
  const std::string_view reason = ReasonPhrase(status);
  // An unlisted status such as 299 gives "HTTP/1.1 299 Status".
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, reason.empty() ? "Status" : reason);
  for (const auto& [name, value] : fields) {
    // A CR or LF would start a new line in the head, and a colon would cut the name short. Such a
    // field is left out without an error, and the rest still goes out.
    if (name.empty() || name.find_first_of("\r\n:") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos) {
      continue;
    }
    // These follow from body_size and close below; a copy from fields could contradict them. For a
    // status without a body, a given Content-Length is dropped and not replaced.
    if (EqualFold(name, "Content-Length") || EqualFold(name, "Transfer-Encoding") || EqualFold(name, "Connection")) {
      continue;
    }
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (StatusHasBody(status)) out += fmt::format("Content-Length: {}\r\n", body_size);
  // Nothing is written otherwise, since an HTTP/1.1 connection stays open by default.
  if (close) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

}  // namespace glowdeck::httpserver
