// A stand-in for the AI service on loopback HTTPS (its own test CA): the two
// model records, the text endpoint answering canned JSON by the schema name
// the request asks for, and the two image endpoints answering a canned PNG.
// Failures are scripted per path and used up in order; every request is
// logged for assertions.
//
// Thread safety: scripting and reading the log may happen while requests
// are served.
#pragma once

#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aitheme/service_client.hpp"
#include "testing/https_double/https_double.hpp"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace glowdeck::testing {

class FakeAIService {
 public:
  // The host name the certificate covers.
  static constexpr std::string_view kHost = "api.openai.test";

  // One scripted answer; unset fields keep the route's normal answer.
  struct Answer {
    int status = 200;
    std::string body;                  // empty: the route's own body
    std::string content_type = "application/json";
    std::string request_id;            // X-Request-Id, when set
    std::string location;              // a redirect target, with a 3xx status
    size_t oversized = 0;              // pad the body with this many bytes
    bool incomplete = false;           // a text answer cut short at its budget
    std::chrono::milliseconds delay{0};
    std::optional<std::string> text;   // a text answer's output text
    std::shared_future<void> release;  // when valid, the answer waits for it
  };

  struct Logged {
    std::string method;
    std::string path;
    std::string target;  // path and query as sent
    std::string authorization;
    std::string content_type;
    std::string body;
  };

  FakeAIService();
  ~FakeAIService();
  FakeAIService(const FakeAIService&) = delete;
  FakeAIService& operator=(const FakeAIService&) = delete;

  bool Start();
  void Stop();
  int port() const { return double_.port(); }
  const std::string& ca_pem() const { return double_.ca_pem(); }
  // The client's endpoint for this stand-in: its host name resolved to
  // answer (127.0.0.1 unless a test says otherwise), only 127.0.0.1 allowed,
  // its CA trusted.
  aitheme::ServiceEndpoint Endpoint(std::vector<std::string> answer = {"127.0.0.1"}) const;

  // The next request to path gets answer (queued, one each).
  void Script(const std::string& path, Answer answer);
  // The text endpoint's answer text for a schema name.
  void SetCannedText(const std::string& schema_name, std::string json_text);
  // The image endpoints' base64 picture.
  void SetCannedImage(std::string b64);
  // Every later request to path answers this (after any queued ones).
  void SetDefault(const std::string& path, Answer answer);
  // Keys the model records accept; empty accepts every key.
  void AcceptKeys(std::vector<std::string> keys);

  std::vector<Logged> Requests() const;
  size_t RequestCount() const;
  void ClearLog();

 private:
  void Serve(const httplib::Request& req, const std::string& body, httplib::Response& res);
  std::optional<Answer> Next(const std::string& path);

  HttpsDouble double_;
  mutable std::mutex mu_;
  std::map<std::string, std::deque<Answer>> scripted_;  // guarded by mu_
  std::map<std::string, Answer> defaults_;              // guarded by mu_
  std::map<std::string, std::string> canned_text_;      // guarded by mu_
  std::string canned_image_;                            // guarded by mu_
  std::vector<std::string> accepted_keys_;              // guarded by mu_
  std::vector<Logged> log_;                             // guarded by mu_
};

}  // namespace glowdeck::testing
