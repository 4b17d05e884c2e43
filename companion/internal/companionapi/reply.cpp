#include "companionapi/reply.hpp"

#include <re2/re2.h>

#include "base/text.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr std::string_view kInvalidJSONCode = "invalid_json";
constexpr std::string_view kSendValidJSON = "Send a valid JSON request.";

const RE2& URLUserInfoPattern() {
  static const RE2 re(R"((?i)\b(https?://)[^/\s"@]+@)");
  return re;
}

const RE2& SecretQueryPattern() {
  static const RE2 re(R"((?i)([?&](?:token|auth|key|secret)=)[^&\s"]+)");
  return re;
}

const RE2& LogURLPattern() {
  static const RE2 re(R"((https?://[^\s)]+))");
  return re;
}

void WriteInvalidJSON(Response& res, std::string_view message) {
  WriteError(res, 400, kInvalidJSONCode, message, kSendValidJSON);
}

}  // namespace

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
  auto parsed = ParseFirstJSON(body->data);
  if (!parsed) {
    WriteBodyNotJSON(res);
    return std::nullopt;
  }
  return std::move(parsed->first);
}

std::optional<Json> ReadOptionalJSON(Request& req, Response& res, bool& written) {
  written = false;
  if (!req.has_body_stream()) return std::nullopt;
  auto body = req.ReadBody(kMaxJSONBodyBytes);
  if (!body) {
    written = true;
    WriteInvalidJSON(res, "Request body could not be read.");
    return std::nullopt;
  }
  if (TrimSpaceView(body->data).empty()) return std::nullopt;
  auto parsed = ParseJSON(body->data);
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
  std::string out(TrimSpaceView(text));
  if (out.empty()) return out;
  RE2::GlobalReplace(&out, URLUserInfoPattern(), R"(\1<redacted>@)");
  RE2::GlobalReplace(&out, SecretQueryPattern(), R"(\1<redacted>)");
  if (out.size() <= kMaxErrorDetailBytes) return out;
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
  const char* copied = line.data();
  while (RE2::FindAndConsume(&input, LogURLPattern(), &match)) {
    out.append(copied, static_cast<size_t>(match.data() - copied));
    std::string_view url(match.data(), match.size());
    auto parsed = httpclient::ParseURL(url);
    if (parsed) {
      parsed->userinfo.clear();
      parsed->has_userinfo = false;
      parsed->fragment.clear();
      parsed->has_fragment = false;
      if (drop_query) {
        parsed->raw_query.clear();
        parsed->force_query = false;
      }
      out += parsed->String();
    } else {
      out.append(url);
    }
    copied = match.data() + match.size();
  }
  out.append(copied, static_cast<size_t>(line.data() + line.size() - copied));
  return out;
}

}  // namespace glowdeck::companionapi
