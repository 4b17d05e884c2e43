/*
 * Serves the routes under "/v1/ai-theme/": it reports capabilities, takes and deletes the AI
 * service key, and verifies that key against two models. A request's head goes through Admit
 * first, which sets how much body may be read; Handle then applies the same guard again and
 * dispatches by path. A new key enters the session store marked as unverified. A successful
 * verification clears the mark and writes the key to the durable store, from which RememberAcross
 * loads it at a later start. The key state is shared under mu_, while an atomic gate keeps two
 * verifications from running together.
 */
#include "companionapi/aitheme/aitheme_routes.hpp"

#include "aitheme/errors.hpp"
#include "base/text.hpp"
#include "companionapi/reply.hpp"
#include "companionapi/subsystems.hpp"
#include "httpclient/url.hpp"

namespace glowdeck::companionapi {
namespace {

constexpr std::string_view kAIThemeRoot = "/v1/ai-theme";
constexpr std::string_view kAIThemeProvidersPrefix = "/v1/ai-theme/providers/";
constexpr std::string_view kAIThemeDevOrigin = "http://localhost:3000";

struct AIThemeCredentialRequest {
  std::string APIKey;

  static constexpr auto JsonFields() {
    using namespace record;
    return std::tuple{F("apiKey", &AIThemeCredentialRequest::APIKey)};
  }
};

void WriteAIThemeAnswer(Response& res, const aitheme::ErrorAnswer& answer) {
  WriteJSONText(res, answer.status, answer.json);
}

// A control character of the Latin-1 range (C0, DEL or C1) anywhere.
bool AIThemeKeyHasControl(std::string_view key) {
  for (size_t i = 0; i < key.size();) {
    // Decoding whole characters matters here: U+0085 arrives as the bytes C2 85 and is caught as
    // 0x85, while U+00C0 is C3 80 and passes, though its second byte alone would fall in the C1
    // range.
    auto [r, n] = DecodeRune(key, i);
    i += n;
    if (r < 0x20 || (r >= 0x7f && r <= 0x9f)) return true;
  }
  return false;
}

// The media type of a Content-Type value, lower-cased.
std::string AIThemeMediaType(std::string_view content_type) {
  const size_t semi = content_type.find(';');
  return ToLower(TrimSpaceView(content_type.substr(0, semi)));
}

}  // namespace

void WriteAIThemeError(Response& res, int status, std::string_view code) {
  WriteAIThemeAnswer(res, aitheme::PlainErrorAnswer(status, code));
}

bool IsAIThemePath(std::string_view path) { return path.starts_with(std::string(kAIThemeRoot) + "/"); }

bool AIThemeEnvBool(std::string_view value) {
  std::string_view v = TrimSpaceView(value);
  return EqualFold(v, "true") || v == "1";
}

// endpoint_ is declared before client_, so it is already filled when the client is built from it;
// the parameter has been moved from by then. Reordering those two members would break this.
AIThemeServer::AIThemeServer(aitheme::SecretStorePtr store, aitheme::ServiceEndpoint endpoint, bool dev_origins)
    : dev_origins_(dev_origins),
      store_(store ? std::move(store) : std::make_shared<aitheme::MemorySecrets>()),
      endpoint_(std::move(endpoint)),
      client_(aitheme::NewServiceClient(endpoint_)) {}

void AIThemeServer::RememberAcross(aitheme::SecretStorePtr durable) {
  if (!durable) return;
  std::lock_guard lock(mu_);
  durable_ = std::move(durable);
  auto key = durable_->Get(aitheme::kProviderOpenAI);
  if (!key) return;
  // The flag is cleared without asking the service, because HandleVerify writes a key to the
  // durable store after both models have passed. When the session store refuses the key, the flag
  // stays as it was.
  if (store_->Set(aitheme::kProviderOpenAI, *key)) verification_required_ = false;
}

Status AIThemeServer::ForgetDurableLocked() {
  if (!durable_) return Ok();
  auto st = durable_->Delete(aitheme::kProviderOpenAI);
  // A key that was not there counts as forgotten. Other errors go back to the caller, which then
  // leaves the session key alone.
  if (!st && !Is(st.error(), aitheme::ErrCredentialNotConfigured())) return st;
  return Ok();
}

// exchange sets the flag and returns its old value in one step, so of two callers arriving
// together one sees false and wins, and the other sees true and is turned away.
bool AIThemeServer::BeginGeneration() { return !active_.exchange(true); }

void AIThemeServer::EndGeneration() { active_.store(false); }

std::string AIThemeServer::GuardRefusal(const Request& req) const {
  const std::string host = TrimSpace(req.header("Host"));
  std::string name;
  // The URL parser separates the name from the port and the IPv6 brackets: "[::1]:47832" gives
  // "::1". A value it cannot parse is compared as it stands.
  if (auto u = httpclient::ParseURL("http://" + host)) {
    name = ToLower(u->Hostname());
  } else {
    name = ToLower(host);
  }
  if (name != "127.0.0.1" && name != "localhost" && name != "::1") return "local_access_required";

  const std::string self = "http://" + host;
  const std::string origin = TrimSpace(req.header("Origin"));
  if (!origin.empty()) {
    if (origin == self || (dev_origins_ && origin == kAIThemeDevOrigin)) return "";
    return "origin_not_allowed";
  }
  if (EqualFold(TrimSpaceView(req.header("Sec-Fetch-Site")), "same-origin")) return "";
  const std::string referer = TrimSpace(req.header("Referer"));
  if (!referer.empty()) {
    auto u = httpclient::ParseURL(referer);
    // The last resort for a request with neither an Origin nor a same-origin Sec-Fetch-Site: the
    // page it came from must have this scheme, host and port and a path that starts with
    // "/control-center".
    if (u && u->scheme + "://" + u->host == self && u->path.starts_with("/control-center")) return "";
  }
  return "origin_not_allowed";
}

void AIThemeServer::Handle(Request& req, Response& res) {
  if (std::string refusal = GuardRefusal(req); !refusal.empty()) {
    WriteAIThemeError(res, 403, refusal);
    return;
  }
  std::string_view path = req.path();
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path == std::string(kAIThemeRoot) + "/capabilities") return HandleCapabilities(req, res);
  if (path == std::string(kAIThemeRoot) + "/concepts") return HandleConcept(req, res);
  if (path.starts_with(kAIThemeProvidersPrefix)) {
    std::string_view rest = path.substr(kAIThemeProvidersPrefix.size());
    if (rest == "openai/verify") return HandleVerify(req, res);
    if (rest == "openai/credential") return HandleCredential(req, res);
  }
  httpserver::Router::NotFound(res);
}

Admission AIThemeServer::Admit(const Request& head) const {
  Admission admission;
  // A refused request is answered by the handler, at once.
  if (!GuardRefusal(head).empty()) return admission;
  std::string_view path = head.path();
  if (path.ends_with('/')) path.remove_suffix(1);
  if (path == std::string(kAIThemeRoot) + "/concepts" && head.method() == "POST") {
    // Looks at the gate without taking it, so the busy answer need not wait for a concept body of
    // up to 12 MiB.
    if (active_.load()) {
      Response busy;
      WriteAIThemeError(busy, 409, "generation_busy");
      admission.answer = std::move(busy);
      return admission;
    }
    admission.body_limit = kAIThemeConceptBodyBytes;
  } else if (path == std::string(kAIThemeProvidersPrefix) + "openai/credential" && head.method() == "PUT") {
    admission.body_limit = kAIThemeCredentialBodyBytes;
  }
  return admission;
}

void AIThemeServer::HandleCapabilities(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"GET"})) return;
  bool configured = false;
  bool verification_required = false;
  {
    std::lock_guard lock(mu_);
    configured = enabled_ && store_->Get(aitheme::kProviderOpenAI).has_value();
    verification_required = configured && verification_required_;
  }
  JsonWriter w;
  w.BeginObject().Field("enabled", enabled_).Key("providers").BeginArray();
  w.BeginObject()
      .Field("id", aitheme::kProviderOpenAI)
      .Field("configured", configured)
      .Field("verificationRequired", verification_required)
      .EndObject();
  w.EndArray().Key("limits").BeginObject();
  w.Field("promptCharacters", kAIThemePromptCharacters)
      .Field("historyTurns", kAIThemeHistoryTurns)
      .Field("localMessages", kAIThemeLocalMessages);
  w.EndObject().EndObject();
  WriteJSONText(res, 200, w.text());
}

std::optional<Json> AIThemeServer::ReadStrictObject(Request& req, Response& res, size_t limit,
                                                    const std::vector<std::string_view>& fields) {
  if (!req.has_body_stream()) {
    WriteAIThemeError(res, 400, "request_invalid");
    return std::nullopt;
  }
  auto body = req.ReadBody(limit);
  if (!body || body->expired) {
    WriteAIThemeError(res, 400, "request_invalid");
    return std::nullopt;
  }
  if (RefuseUnadmittedBody(req, res, *body)) return std::nullopt;
  // Checked before parsing, since a cut-off body would otherwise fail as malformed JSON and answer
  // 400 instead of 413.
  if (body->truncated) {
    WriteAIThemeError(res, 413, "request_too_large");
    return std::nullopt;
  }
  // One value, nested no deeper than the parser's limit, and nothing but
  // white space after it.
  auto parsed = ParseJSON(body->data, kMaxJSONBodyValues);
  // A bare null is let through like an object without members: DecodeStrict then leaves the target
  // at its defaults, so a credential PUT of null ends with an empty key and credential_invalid.
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    WriteAIThemeError(res, 400, "request_invalid");
    return std::nullopt;
  }
  const Json& value = *parsed;
  if (value.is_object()) {
    for (const auto& [name, member] : value.items()) {
      bool known = false;
      for (auto f : fields) known = known || EqualFold(name, f);
      if (!known) {
        WriteAIThemeError(res, 400, "request_invalid");
        return std::nullopt;
      }
    }
  }
  return std::move(*parsed);
}

void AIThemeServer::HandleCredential(Request& req, Response& res) {
  if (req.method() == "DELETE") {
    Status st = Ok();
    {
      std::lock_guard lock(mu_);
      // The durable copy goes first. If that fails, the session key and its flag stay as they are
      // and the answer is 500; in the other order a restart could bring back a key that was
      // already gone from the session.
      st = ForgetDurableLocked();
      if (st) {
        st = store_->Delete(aitheme::kProviderOpenAI);
        verification_required_ = true;
      }
    }
    if (!st && !Is(st.error(), aitheme::ErrCredentialNotConfigured())) {
      WriteAIThemeError(res, 500, "credential_delete_failed");
      return;
    }
    WriteJSONText(res, 200, R"({"configured":false})");
    return;
  }
  if (req.method() != "PUT") {
    res.set_header("Allow", "PUT, DELETE");
    RequireMethod(req, res, {"PUT", "DELETE"});
    return;
  }

  AIThemeCredentialRequest body;
  if (!DecodeStrict(req, res, kAIThemeCredentialBodyBytes, body)) return;
  const std::string key = TrimSpace(body.APIKey);
  // The key goes into a header line: a line break or any other control
  // character in it is refused, never stored.
  if (AIThemeKeyHasControl(key)) {
    WriteAIThemeError(res, 400, "request_invalid");
    return;
  }
  if (key.size() < 16 || key.size() > 512) {
    WriteAIThemeError(res, 400, "credential_invalid");
    return;
  }
  Status st = Ok();
  {
    std::lock_guard lock(mu_);
    // A new key is never kept across restarts before it is verified.
    st = ForgetDurableLocked();
    if (st) st = store_->Set(aitheme::kProviderOpenAI, key);
    if (st) verification_required_ = true;
  }
  if (!st) {
    WriteAIThemeError(res, 500, "credential_store_failed");
    return;
  }
  WriteJSONText(res, 200, R"({"configured":true})");
}

void AIThemeServer::HandleVerify(Request& req, Response& res) {
  if (!RequireMethod(req, res, {"POST"})) return;
  const GenerationTurn turn(*this);
  if (!turn) {
    WriteAIThemeError(res, 409, "generation_busy");
    return;
  }

  Result<std::string> key = Fail(aitheme::ErrCredentialNotConfigured());
  {
    std::lock_guard lock(mu_);
    key = store_->Get(aitheme::kProviderOpenAI);
    // Set before the service is asked, so a check that fails leaves even an earlier verified key
    // marked as unverified.
    verification_required_ = true;
  }
  if (!key) {
    WriteAIThemeError(res, 400, "credential_missing");
    return;
  }
  for (std::string_view model : {aitheme::kImageModel, aitheme::kTextModel}) {
    if (!VerifyModel(req.context(), res, *key, model)) return;
  }
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    auto now = store_->Get(aitheme::kProviderOpenAI);
    // The lock was released during the service calls, so a PUT or DELETE may have come in between.
    // The result belongs to the key that was sent, and a different or missing key must not be
    // marked verified.
    if (!now || *now != *key) {
      WriteAIThemeError(res, 409, "credential_changed");
      return;
    }
    verification_required_ = false;
    // A durable store that is absent or fails to write does not undo the verification; the answer
    // then says keptAcrossRestarts false.
    if (durable_) kept = durable_->Set(aitheme::kProviderOpenAI, *key).has_value();
  }
  WriteJSONText(res, 200, kept ? R"({"verified":true,"keptAcrossRestarts":true})"
                               : R"({"verified":true,"keptAcrossRestarts":false})");
}

bool AIThemeServer::VerifyModel(const Context& ctx, Response& res, const std::string& key, std::string_view model) {
  httpclient::Request req;
  req.ctx = ctx;
  req.method = "GET";
  req.url = endpoint_.URL("/v1/models/" + std::string(model));
  req.headers.Set("Authorization", "Bearer " + key);
  // One byte above the limit lets an answer of exactly 131072 bytes pass, while one of 131073 is
  // recognised as too large below.
  req.max_body_bytes = static_cast<int64_t>(kAIThemeModelAnswerBytes) + 1;
  auto got = client_->Do(std::move(req));
  aitheme::VerificationFailure failure{.key = key, .model = model};
  if (!got) {
    failure.error = got.error();
    WriteAIThemeAnswer(res, aitheme::VerificationErrorAnswer(failure));
    return false;
  }
  const std::string request_id = got->headers.Get("X-Request-Id").value_or("");
  failure.request_id = request_id;
  if (got->body_truncated || got->body.size() > kAIThemeModelAnswerBytes) {
    failure.error = NewError("provider_response_too_large");
    failure.provider_status = got->status;
    WriteAIThemeAnswer(res, aitheme::VerificationErrorAnswer(failure));
    return false;
  }
  if (!got->Success()) {
    failure.provider_status = got->status;
    failure.body = got->body;
    WriteAIThemeAnswer(res, aitheme::VerificationErrorAnswer(failure));
    return false;
  }
  const Json answer = ParseJSON(got->body, aitheme::kMaxServiceAnswerValues).value_or(Json());
  // The order of the tests matters: contains must hold before answer["id"] is read, and is_string
  // before get, since the first is undefined on a const object without the key and the second
  // throws on another type.
  const bool ok = AIThemeMediaType(got->headers.Get("Content-Type").value_or("")) == "application/json" &&
                  answer.is_object() && answer.contains("id") && answer["id"].is_string() &&
                  answer["id"].get<std::string>() == model;
  if (!ok) {
    failure.error = NewError("provider_malformed_response");
    failure.provider_status = got->status;
    WriteAIThemeAnswer(res, aitheme::VerificationErrorAnswer(failure));
    return false;
  }
  return true;
}

void AIThemeServer::AddRoutes(RouteTable& table) {
  auto handle = [this](Request& req, Response& res) { Handle(req, res); };
  auto admit = [this](const Request& head) { return Admit(head); };
  table.Add("/v1/ai-theme/", handle, admit);
  table.Add("/v1/ai-theme/capabilities", handle, admit);
}

}  // namespace glowdeck::companionapi
