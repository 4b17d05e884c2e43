/*
 * Writes JSON answers and errors, reads JSON request bodies, and removes credentials from text
 * bound for logs or error details. The error writers all end in WriteJSON through WriteAPIError,
 * so refusals, internal errors and bad requests share one shape. The body readers write the error
 * answer themselves when they fail, so their caller must stop then instead of writing again.
 * Cleaning error text starts with the same address scan as cleaning a log line, then adds two
 * pattern passes and a length limit.
 */
#include "companionapi/reply.hpp"

#include <re2/re2.h>

#include <algorithm>

#include "base/text.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr std::string_view kInvalidJSONCode = "invalid_json";
constexpr std::string_view kSendValidJSON = "Send a valid JSON request.";

// The scheme is captured so that the replacement can put it back. A slash ends the user part, so
// an @ further down a path is left alone.
const RE2& URLUserInfoPattern() {
  static const RE2 re(R"((?i)\b(https?://)[^/\s"@]+@)");
  return re;
}

// A value runs to the next &, quote or white space: "?token=abc&x=1" keeps "&x=1".
const RE2& SecretQueryPattern() {
  static const RE2 re(R"((?i)([?&](?:token|auth|key|secret)=)[^&\s"]+)");
  return re;
}

// A web address runs to white space, a closing parenthesis, a quote or a
// backslash: error texts quote the addresses they name (Get "https://...").
const RE2& LogURLPattern() {
  static const RE2 re(R"re((?i)(https?://[^\s)"'<>\\]+))re");
  return re;
}

// url without user information and fragment, and without its query unless
// keep_query. Done on the text itself, so an address that would not parse
// loses them too.
std::string StripURLParts(std::string_view url, bool keep_query) {
  // The text must contain "://", which a match of LogURLPattern does; otherwise npos + 3 would
  // wrap to 2 and cut at the wrong place.
  const size_t scheme_end = url.find("://") + 3;
  std::string_view rest = url.substr(scheme_end);
  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view tail = rest.substr(authority_end);
  // A missing mark gives npos, which min turns into the full length. The fragment goes first, and
  // any ? inside it with it.
  tail = tail.substr(0, std::min(tail.find('#'), tail.size()));
  if (!keep_query) tail = tail.substr(0, std::min(tail.find('?'), tail.size()));
  std::string out(url.substr(0, scheme_end));
  out += authority;
  out += tail;
  return out;
}

void WriteInvalidJSON(Response& res, std::string_view message) {
  WriteError(res, 400, kInvalidJSONCode, message, kSendValidJSON);
}

}  // namespace

Admit JSONBody(std::vector<std::string> methods) { return BodyFor(std::move(methods), kMaxJSONBodyBytes); }

// The text is sent as given, with a line feed added; nothing here checks that it is JSON.
void WriteJSONText(Response& res, int status, std::string_view json) {
  std::string body;
  body.reserve(json.size() + 1);
  body.append(json);
  body.push_back('\n');
  res.status = status;
  res.headers.erase("Content-Type");
  res.set_content(std::move(body), "application/json");
}

void WriteError(Response& res, int status, std::string_view code, std::string_view message,
                std::string_view next_action) {
  WriteAPIError(res, status, APIError{std::string(code), std::string(message), std::string(next_action)});
}

void WriteAPIError(Response& res, int status, const APIError& error) {
  WriteJSON(res, status, ErrorResponse{.OK = false, .Error = error});
}

void WriteRefusal(Response& res, const devicemgmt::Refusal& r) {
  WriteAPIError(res, r.Status, APIError{r.Code, r.Message, r.NextAction, r.Device});
}

void WriteInternalError(Response& res) {
  WriteError(res, 500, "internal_error", "The companion could not complete the request.",
             "Restart the companion and retry.");
}

bool RequireMethod(Request& req, Response& res, std::initializer_list<std::string_view> methods) {
  for (std::string_view m : methods) {
    if (req.method() == m) return true;
  }
  WriteError(res, 405, "method_not_allowed", "HTTP method is not allowed.",
             "Use the documented method for this endpoint.");
  return false;
}

// True means a 500 has been written and the caller must return; the note keeps the method and path
// of the request.
bool RefuseUnadmittedBody(Request& req, Response& res, const Request::Body& body) {
  if (body.admitted) return false;
  req.set_note(kUnadmittedBodyNote, req.method() + " " + req.path());
  WriteInternalError(res);
  return true;
}

namespace detail {

void WriteBodyNotJSON(Response& res) { WriteInvalidJSON(res, "Request body must be valid JSON."); }

std::optional<Json> ReadRequiredJSON(Request& req, Response& res) {
  if (!req.has_body_stream()) {
    WriteInvalidJSON(res, "Request body is required.");
    return std::nullopt;
  }
  auto body = req.ReadBody(kMaxJSONBodyBytes);
  if (!body) {
    WriteBodyNotJSON(res);
    return std::nullopt;
  }
  if (RefuseUnadmittedBody(req, res, *body)) return std::nullopt;
  auto parsed = ParseFirstJSON(body->data, kMaxJSONBodyValues);
  if (!parsed) {
    WriteBodyNotJSON(res);
    return std::nullopt;
  }
  return std::move(parsed->first);
}

// An empty result has two meanings: with written false there was no body or only white space, with
// written true an error has been sent.
std::optional<Json> ReadOptionalJSON(Request& req, Response& res, bool& written) {
  written = false;
  if (!req.has_body_stream()) return std::nullopt;
  auto body = req.ReadBody(kMaxJSONBodyBytes);
  if (!body) {
    written = true;
    WriteInvalidJSON(res, "Request body could not be read.");
    return std::nullopt;
  }
  if (RefuseUnadmittedBody(req, res, *body)) {
    written = true;
    return std::nullopt;
  }
  if (TrimSpaceView(body->data).empty()) return std::nullopt;
  auto parsed = ParseJSON(body->data, kMaxJSONBodyValues);
  if (!parsed) {
    written = true;
    WriteBodyNotJSON(res);
    return std::nullopt;
  }
  return std::move(*parsed);
}

}  // namespace detail

Error NewStatusAPIError(int status, APIError error) {
  return Error(std::make_shared<StatusAPIError>(status, std::move(error)));
}

std::string SanitizeErrorText(std::string_view text) {
  std::string out = StripURLSecrets(TrimSpaceView(text));
  if (out.empty()) return out;
  RE2::GlobalReplace(&out, URLUserInfoPattern(), R"(\1<redacted>@)");
  RE2::GlobalReplace(&out, SecretQueryPattern(), R"(\1<redacted>)");
  if (out.size() <= kMaxErrorDetailBytes) return out;
  // Three bytes are kept back so that the dots fit within the limit.
  return TruncateUTF8Bytes(out, kMaxErrorDetailBytes - 3) + "...";
}

std::string SanitizeErrorDetail(const std::optional<Error>& err) {
  if (!err) return "";
  return SanitizeErrorText(err->Message());
}

std::string SanitizeLogLine(std::string_view line, bool drop_query) {
  std::string out;
  re2::StringPiece input(line.data(), line.size());
  re2::StringPiece match;
  // Marks the end of the input copied so far. The matches point into line itself, so the gaps
  // between addresses can be copied by pointer.
  const char* copied = line.data();
  while (RE2::FindAndConsume(&input, LogURLPattern(), &match)) {
    out.append(copied, static_cast<size_t>(match.data() - copied));
    std::string_view url(match.data(), match.size());
    // Sentence punctuation after an address is not part of it.
    const size_t kept = url.find_last_not_of(".,:;!?");
    const std::string_view trail = url.substr(kept == std::string_view::npos ? url.size() : kept + 1);
    url.remove_suffix(trail.size());
    out += StripURLParts(url, !drop_query);
    out += trail;
    copied = match.data() + match.size();
  }
  out.append(copied, static_cast<size_t>(line.data() + line.size() - copied));
  return out;
}

std::string StripURLSecrets(std::string_view text) { return SanitizeLogLine(text, true); }

}  // namespace glowdeck::companionapi
