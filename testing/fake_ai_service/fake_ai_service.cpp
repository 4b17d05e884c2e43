/*
 * Stands in for an image and text generation service over HTTP, with answers prepared by a test or
 * built from canned content. Every handler ends in Serve, which logs the request, takes the next
 * prepared answer for its path and builds an error or success body where none was given. The
 * test's setup and the log are shared with the server's handlers under one mutex. Serve copies
 * what it needs under that mutex and does its waiting afterwards, so a held request does not block
 * the test's calls.
 */
#include "testing/fake_ai_service/fake_ai_service.hpp"

#include <httplib.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "testing/httplib_server/acceptable_port.hpp"

namespace glowdeck::testing {
namespace {

constexpr const char* kFakeAIPaths[] = {"/v1/models/gpt-image-2", "/v1/models/gpt-5.6-terra", "/v1/responses",
                                        "/v1/images/generations", "/v1/images/edits"};

std::string FakeAIErrorBody(std::string_view code, std::string_view message) {
  nlohmann::json j = {{"error", {{"code", code}, {"message", message}}}};
  return j.dump();
}

// The schema name a text request asks for ("text.format.name").
std::string FakeAISchemaName(const std::string& body) {
  // With exceptions off, text that is not JSON parses to a discarded value, which is no object and
  // so gives an empty name.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return "";
  auto text = j.find("text");
  if (text == j.end() || !text->is_object()) return "";
  auto format = text->find("format");
  if (format == text->end() || !format->is_object()) return "";
  auto name = format->find("name");
  return name != format->end() && name->is_string() ? name->get<std::string>() : "";
}

}  // namespace

FakeAIService::FakeAIService() : double_({std::string(kHost)}) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, req.body, res); };
  // Bodies are read as they come, so a multipart edit is logged with its
  // parts in the order sent (each part's headers, then its bytes).
  auto with_body = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
    std::string body;
    auto append = [&](const char* data, size_t n) {
      body.append(data, n);
      // Returning false would abort the read; the bytes of one body can come in several calls.
      return true;
    };
    if (req.is_multipart_form_data()) {
      reader(
          [&](const httplib::MultipartFormData& part) {
            // A fixed marker replaces the request's own boundary, so a test can match the log
            // whatever boundary the client picked. No closing boundary is added.
            body += "\r\n--part\r\nContent-Disposition: form-data; name=\"" + part.name + "\"";
            if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
            body += "\r\n";
            if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
            body += "\r\n";
            return true;
          },
          append);
    } else {
      reader(append);
    }
    Serve(req, body, res);
  };
  // The patterns are catch-all, so unknown paths are logged too and get their 404 from Serve.
  double_.server().Get(".*", handler);
  double_.server().Post(".*", with_body);
  double_.server().Put(".*", with_body);
  double_.server().Delete(".*", handler);
}

// The handlers use this object's members, so the server is stopped before those are destroyed.
FakeAIService::~FakeAIService() { Stop(); }

// The service's error codes are read from any "401", "403" or "429" in a
// failure's text, and the client's texts carry the address.
bool FakeAIService::Start() {
  // A port such as 40312 contains "403", and a plain connection failure naming it could be taken
  // for that error.
  return double_.Start([](int port) { return httplib_server::PortAvoids(port, {"401", "403", "429"}); });
}
void FakeAIService::Stop() { double_.Stop(); }

void FakeAIService::Script(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  scripted_[path].push_back(std::move(answer));
}

void FakeAIService::SetCannedText(const std::string& schema_name, std::string json_text) {
  std::lock_guard lock(mu_);
  canned_text_[schema_name] = std::move(json_text);
}

void FakeAIService::SetCannedImage(std::string b64) {
  std::lock_guard lock(mu_);
  canned_image_ = std::move(b64);
}

void FakeAIService::SetDefault(const std::string& path, Answer answer) {
  std::lock_guard lock(mu_);
  defaults_[path] = std::move(answer);
}

void FakeAIService::AcceptKeys(std::vector<std::string> keys) {
  std::lock_guard lock(mu_);
  // An empty list accepts any key that is not empty.
  accepted_keys_ = std::move(keys);
}

std::vector<FakeAIService::Logged> FakeAIService::Requests() const {
  std::lock_guard lock(mu_);
  return log_;
}

size_t FakeAIService::RequestCount() const {
  std::lock_guard lock(mu_);
  return log_.size();
}

void FakeAIService::ClearLog() {
  std::lock_guard lock(mu_);
  log_.clear();
}

// Call with mu_ held. A scripted answer is used up, while a default is copied and stays: with one
// of each, the first request gets the scripted answer and later ones the default. With neither,
// Serve falls back to its built-in behaviour.
std::optional<FakeAIService::Answer> FakeAIService::Next(const std::string& path) {
  auto q = scripted_.find(path);
  if (q != scripted_.end() && !q->second.empty()) {
    Answer a = std::move(q->second.front());
    q->second.pop_front();
    return a;
  }
  auto d = defaults_.find(path);
  if (d != defaults_.end()) return d->second;
  return std::nullopt;
}

void FakeAIService::Serve(const httplib::Request& req, const std::string& body_in, httplib::Response& res) {
  std::optional<Answer> scripted;
  std::vector<std::string> accepted;
  std::string canned_text;
  std::string canned_image;
  const std::string schema = req.path == "/v1/responses" ? FakeAISchemaName(body_in) : "";
  {
    // Logging and taking the answer happen under one lock, so concurrent requests to a path get
    // their scripted answers in the order of the log.
    std::lock_guard lock(mu_);
    std::string target = req.target.empty() ? req.path : req.target;
    log_.push_back({req.method, req.path, target, req.get_header_value("Authorization"),
                    req.get_header_value("Content-Type"), body_in});
    scripted = Next(req.path);
    accepted = accepted_keys_;
    auto t = canned_text_.find(schema);
    if (t != canned_text_.end()) canned_text = t->second;
    canned_image = canned_image_;
  }
  Answer a = scripted.value_or(Answer{});
  // A text given with the answer wins over the one set for the schema.
  if (a.text) canned_text = *a.text;
  // Both waits run without the mutex and after logging, so a test can see the request in the log
  // before it lets it go on. The delay passes first, then the wait for release begins.
  if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
  if (a.release.valid()) a.release.wait();

  bool known = false;
  for (const char* p : kFakeAIPaths) known = known || req.path == p;
  std::string body = a.body;
  int status = a.status;
  // scripted is also set for a default answer, so either kind lets a test serve a path that is not
  // in the list.
  if (!scripted && !known) {
    status = 404;
    body = FakeAIErrorBody("unknown_url", "Unknown request URL");
  } else if (!scripted || a.body.empty()) {
    // A prepared body skips this part and goes out without a key check. A prepared answer with an
    // empty body and a status other than 200 comes through here unchanged.
    const std::string auth = req.get_header_value("Authorization");
    // "Bearer " has 7 characters, so a longer value holds at least one character of key.
    bool key_ok = auth.starts_with("Bearer ") && auth.size() > 7;
    if (key_ok && !accepted.empty()) {
      key_ok = false;
      for (const auto& k : accepted) key_ok = key_ok || auth == "Bearer " + k;
    }
    if (!key_ok && status == 200) {
      status = 401;
      body = FakeAIErrorBody("invalid_api_key", "Incorrect API key provided.");
    } else if (status == 200 && req.path.starts_with("/v1/models/")) {
      nlohmann::json j = {{"id", req.path.substr(std::string_view("/v1/models/").size())}, {"object", "model"}};
      body = j.dump();
    } else if (status == 200 && req.path == "/v1/responses") {
      nlohmann::json j = {{"id", "resp_fake"}, {"object", "response"}};
      if (a.incomplete) {
        j["status"] = "incomplete";
        j["incomplete_details"] = {{"reason", "max_output_tokens"}};
        j["output"] = nlohmann::json::array();
      } else {
        j["status"] = "completed";
        // The text ends up at output[0].content[0].text.
        j["output"] = nlohmann::json::array(
            {{{"type", "message"}, {"content", {{{"type", "output_text"}, {"text", canned_text}}}}}});
      }
      body = j.dump();
    } else if (status == 200) {
      // Besides the two image paths, an unknown path with a prepared answer of status 200 and no
      // body gets this.
      nlohmann::json j = {{"data", nlohmann::json::array({{{"b64_json", canned_image}}})}};
      body = j.dump();
    }
  }
  // JSON allows trailing spaces, so a JSON body grows past a size limit and still parses.
  if (a.oversized > 0) body.append(a.oversized, ' ');
  res.status = status;
  if (!a.request_id.empty()) res.set_header("X-Request-Id", a.request_id);
  if (!a.location.empty()) res.set_header("Location", a.location);
  res.set_content(body, a.content_type);
}

aitheme::ServiceEndpoint FakeAIService::Endpoint(std::vector<std::string> answer) const {
  aitheme::ServiceEndpoint e;
  e.host = std::string(kHost);
  // The port is settled in Start, so this has to be called after it.
  e.port = port();
  // Gives the test's list for any host name, without a lookup.
  e.resolve = [answer = std::move(answer)](const Context&, const std::string&) -> Result<std::vector<std::string>> {
    return answer;
  };
  // Only this exact text passes, so any other address a test puts in answer is turned down by this
  // check.
  e.addressAllowed = [](std::string_view a) { return a == "127.0.0.1"; };
  e.ca_pem = ca_pem();
  return e;
}

}  // namespace glowdeck::testing
