// How every JSON route of the local API answers and reads its body, whichever
// subsystem owns the route: one content type, one error envelope, one set of
// texts for the common failures. Also the text cleaning shared by answers and
// logs: error details shown to users and URLs in log lines.
//
// All functions are stateless and safe from any thread; the patterns are
// compiled once.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "companionapi/records.hpp"
#include "companionapi/route_table.hpp"
#include "devicemgmt/refusal.hpp"

namespace glowdeck::companionapi {

// Request bodies of JSON routes are read up to this many bytes, and parse
// into at most this many values: the widest body a route takes (a list of
// providers, a device's settings) holds some dozens.
inline constexpr size_t kMaxJSONBodyBytes = 1 << 20;
inline constexpr size_t kMaxJSONBodyValues = 4096;
// A JSON route's admission: bodies of up to kMaxJSONBodyBytes for the given
// methods, none for the others.
Admit JSONBody(std::vector<std::string> methods);
// Error details shown to users are cut to this many bytes.
inline constexpr size_t kMaxErrorDetailBytes = 240;

// Content type "application/json" (replacing any earlier one), the status,
// then json (already compact) and one line feed.
void WriteJSONText(Response& res, int status, std::string_view json);

// The record as compact JSON in declaration order.
template <class T>
void WriteJSON(Response& res, int status, const T& value) {
  WriteJSONText(res, status, EncodeRecord(value));
}

// {"ok":false,"error":{code,message,nextAction}}.
void WriteError(Response& res, int status, std::string_view code, std::string_view message,
                std::string_view next_action);
void WriteAPIError(Response& res, int status, const APIError& error);
// 500 internal_error; the cause is neither logged nor shown.
void WriteInternalError(Response& res);
// A device operation's refusal in the error envelope.
void WriteRefusal(Response& res, const devicemgmt::Refusal& refusal);

// True when the method is one of methods exactly (case matters); otherwise
// answers 405 method_not_allowed and returns false.
bool RequireMethod(Request& req, Response& res, std::initializer_list<std::string_view> methods);

// A handler that decodes a body on a request whose route admitted none
// would read "" for whatever the client sent. The decoders below answer 500
// instead and leave this note (the method and path) for the route table to
// log.
inline constexpr std::string_view kUnadmittedBodyNote = "unadmitted-body";
// True, with the 500 written and the note left, when body came on a request
// whose route admitted none.
bool RefuseUnadmittedBody(Request& req, Response& res, const Request::Body& body);

namespace detail {
// The first JSON value of a required body, or the 400 answer written.
std::optional<Json> ReadRequiredJSON(Request& req, Response& res);
// A whole optional body: nullopt with nothing written when absent or blank,
// nullopt with the 400 written when bad (written tells the two apart).
std::optional<Json> ReadOptionalJSON(Request& req, Response& res, bool& written);
void WriteBodyNotJSON(Response& res);
}  // namespace detail

// Reads a required JSON body into target; on failure answers 400
// invalid_json and returns false. Only the first value counts; what follows
// it is ignored. A null value leaves target untouched.
template <class T>
bool DecodeJSON(Request& req, Response& res, T& target) {
  auto value = detail::ReadRequiredJSON(req, res);
  if (!value) return false;
  if (value->is_null()) return true;
  if (!DecodeRecord(*value, target)) {
    detail::WriteBodyNotJSON(res);
    return false;
  }
  return true;
}

// The same for a body that may be absent: a missing or blank body leaves
// target untouched and succeeds. The body must be exactly one JSON value.
template <class T>
bool DecodeOptionalJSON(Request& req, Response& res, T& target) {
  bool written = false;
  auto value = detail::ReadOptionalJSON(req, res, written);
  if (written) return false;
  if (!value || value->is_null()) return true;
  if (!DecodeRecord(*value, target)) {
    detail::WriteBodyNotJSON(res);
    return false;
  }
  return true;
}

// An error that carries an HTTP status and an API error from an inner step
// up to the handler that answers. Its text is the API error's message.
class StatusAPIError final : public ErrorNode {
 public:
  StatusAPIError(int status, APIError error) : status_(status), error_(std::move(error)) {}
  std::string Message() const override { return error_.Message; }
  int status() const { return status_; }
  const APIError& error() const { return error_; }

 private:
  int status_;
  APIError error_;
};
Error NewStatusAPIError(int status, APIError error);

// The user-facing detail of an error, as answered and as the setup log
// keeps it: trimmed, every http(s) URL without user information, query and
// fragment (signed download addresses), token/auth/key/secret query values
// elsewhere replaced by "<redacted>", cut to 240 bytes (237 and "...") at a
// character boundary. "" for no error.
std::string SanitizeErrorDetail(const std::optional<Error>& err);
std::string SanitizeErrorText(std::string_view text);

// Each http(s) URL in line (up to white space, ")", a quote or a backslash;
// trailing sentence punctuation left out) without its user information and
// fragment, and without its query too when drop_query (signed downloads).
// The parts are cut from the text as written, parsed or not.
std::string SanitizeLogLine(std::string_view line, bool drop_query = false);
// Every http(s) URL in text without user information, query and fragment:
// the one rule for URLs in messages that are answered or recorded.
std::string StripURLSecrets(std::string_view text);

}  // namespace glowdeck::companionapi
