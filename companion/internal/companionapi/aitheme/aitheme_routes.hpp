// The local API's entrance to the AI theme builder: its state (the key
// stores, the AI service client, whether the key still needs verifying, the
// gate that lets one AI operation run at a time in the process), the guard
// in front of every "/v1/ai-theme/" route (loopback Host and the page's own
// origin only), the dispatcher, capabilities, the key PUT and DELETE and
// key verification against the service's two model records.
//
// Errors answer in the builder's own envelope (aitheme/errors.hpp); only
// 405 uses the API's common one and unknown paths the plain-text 404.
//
// Thread safety: handlers run on any request task; mu_ guards the stores,
// durable_ and verification_required_ and is never held across a request to
// the AI service; active_ is atomic.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <tuple>
#include <vector>

#include "aitheme/secrets.hpp"
#include "aitheme/service_client.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "companionapi/route_table.hpp"
#include "httpclient/client.hpp"

namespace glowdeck::companionapi {

inline constexpr size_t kAIThemeCredentialBodyBytes = 4096;
inline constexpr size_t kAIThemeModelAnswerBytes = 131072;
inline constexpr int kAIThemePromptCharacters = 2000;
inline constexpr int kAIThemeHistoryTurns = 10;
inline constexpr int kAIThemeLocalMessages = 20;
inline constexpr size_t kAIThemeConceptBodyBytes = 12582912;
inline constexpr size_t kAIThemeReferenceImages = 3;
inline constexpr size_t kAIThemeReferenceImageBytes = 2097152;
inline constexpr int kAIThemeHistoryCharacters = 20000;
inline constexpr size_t kAIThemeLayoutElements = 128;

// The page's own origin plus, when set, the development origin
// "http://localhost:3000".
inline constexpr std::string_view kAIThemeDevOriginsEnv = "GLOWDECK_AI_THEME_DEV_ORIGINS";

class AIThemeServer final : public Subsystem {
 public:
  // store: the session store (null: a new empty one). endpoint: where the
  // AI service is; the client is built over it.
  AIThemeServer(aitheme::SecretStorePtr store, aitheme::ServiceEndpoint endpoint, bool dev_origins);

  // Keeps durable and, when it holds a key, loads it into the session store
  // as verified. Failures are silent. Null does nothing.
  void RememberAcross(aitheme::SecretStorePtr durable);

  // "/v1/ai-theme/" and "/v1/ai-theme/capabilities", both to Handle and
  // Admit.
  void AddRoutes(RouteTable& table) override;

  // Guard, then dispatcher: the one handler of every "/v1/ai-theme/" route.
  void Handle(Request& req, Response& res);
  // What a request's head allows, before its body is read: the concept and
  // key bodies within their limits, a concept while another operation runs
  // refused at once, everything else run without a body.
  Admission Admit(const Request& head) const;

  // The one-operation gate: false when an operation already runs. Whoever
  // got true calls EndGeneration on every way out.
  [[nodiscard]] bool BeginGeneration();
  void EndGeneration();

  // The gate held for one handler's run: false when another operation runs;
  // opened again when the turn ends.
  class GenerationTurn {
   public:
    explicit GenerationTurn(AIThemeServer& s) : s_(s.BeginGeneration() ? &s : nullptr) {}
    ~GenerationTurn() {
      if (s_ != nullptr) s_->EndGeneration();
    }
    GenerationTurn(const GenerationTurn&) = delete;
    GenerationTurn& operator=(const GenerationTurn&) = delete;
    explicit operator bool() const { return s_ != nullptr; }

   private:
    AIThemeServer* s_;
  };

  // The guard alone: "" when the request may pass, else the refusal code
  // (local_access_required, origin_not_allowed).
  std::string GuardRefusal(const Request& req) const;

  // Reads the body through limit and decodes one JSON object into target,
  // refusing unknown fields and anything after the value; answers 413
  // request_too_large or 400 request_invalid itself and returns false.
  template <class T>
  bool DecodeStrict(Request& req, Response& res, size_t limit, T& target);

  const aitheme::ServiceEndpoint& endpoint() const { return endpoint_; }

 private:
  void HandleCapabilities(Request& req, Response& res);
  void HandleCredential(Request& req, Response& res);
  void HandleVerify(Request& req, Response& res);
  // POST /v1/ai-theme/concepts: body checks, key state, then the generator
  // of the request's target.
  void HandleConcept(Request& req, Response& res);
  // One model check; on failure the answer is written and false returned.
  bool VerifyModel(const Context& ctx, Response& res, const std::string& key, std::string_view model);
  // Caller holds mu_.
  Status ForgetDurableLocked();
  // The body as one JSON object with only the named members, or the answer
  // written.
  std::optional<Json> ReadStrictObject(Request& req, Response& res, size_t limit,
                                       const std::vector<std::string_view>& fields);

  const bool enabled_ = true;
  const bool dev_origins_;
  aitheme::SecretStorePtr store_;
  aitheme::ServiceEndpoint endpoint_;
  httpclient::ClientPtr client_;
  std::mutex mu_;
  aitheme::SecretStorePtr durable_;    // guarded by mu_
  // The one-operation gate; atomic so the serve loop can refuse a second
  // operation from its head alone.
  std::atomic<bool> active_ = false;
  bool verification_required_ = false;  // guarded by mu_
};

// {"ok":false,"error":{"code","message"}} with the builder's fixed message.
void WriteAIThemeError(Response& res, int status, std::string_view code);

// True for the paths the AI theme routes own, whose refusals the Control
// Center reads in the builder's envelope, the Host screen's included.
bool IsAIThemePath(std::string_view path);

template <class T>
bool AIThemeServer::DecodeStrict(Request& req, Response& res, size_t limit, T& target) {
  std::vector<std::string_view> names;
  std::apply([&](const auto&... f) { (names.push_back(f.name), ...); }, T::JsonFields());
  auto object = ReadStrictObject(req, res, limit, names);
  if (!object) return false;
  if (object->is_null()) return true;
  if (!record::Read(*object, target)) {
    WriteAIThemeError(res, 400, "request_invalid");
    return false;
  }
  return true;
}

// The "true" (any case) or "1" test of an environment switch.
bool AIThemeEnvBool(std::string_view value);

}  // namespace glowdeck::companionapi
