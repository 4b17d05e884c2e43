/*
 * Fetches the runtime's health over HTTP, reads the JSON strictly and judges the result.
 * FetchHealth resolves kHealthPath on an origin, insists on a complete 200 answer and hands the
 * body to ReadRuntimeHealth, which looks for repeated keys while parsing and then lets
 * DecodeHealth extract typed fields. CheckRuntimeHealth and FindHealthyRuntime both build on that
 * and differ in how much they compare. WaitUntilReady runs CheckRuntimeHealth over
 * EndpointCandidates, pass after pass, until one succeeds or the deadline is reached.
 */
#include "shell/core/runtime_health.hpp"

#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "httpserver/wire.hpp"
#include "runtimepaths/runtimepaths.hpp"

namespace glowdeck::shell {
namespace {

using HealthJson = nlohmann::json;

// The objects whose keys are read, and those keys. A listed key twice in
// one of these objects makes the answer unreadable: a reader that keeps the
// first and one that keeps the last would judge it differently.
bool ListedHealthKey(const std::string& object_path, const std::string& key) {
  static const std::set<std::pair<std::string, std::string>> listed = {
      {"", "ok"},
      {"", "companion"},
      {"companion", "version"},
      {"companion", "runtime"},
      {"companion", "app"},
      {"companion.app", "version"},
      {"companion.app", "build"},
      {"companion.app", "installedInApplications"},
      {"companion.runtime", "listenerOwner"},
  };
  return listed.contains({object_path, key});
}

// One open object or array during the parse. path is the dotted place of the container. It is
// empty for the root, but also for anything inside an array or an unlisted object, so listed, not
// path, tells whether the keys count.
struct HealthFrame {
  bool object = true;
  bool listed = false;  // an object whose keys are read
  std::string path;
  std::set<std::string> keys;
  std::string last_key;
};

// The returned pointer refers into obj, so it lasts no longer than the parsed document.
Result<const HealthJson*> HealthMember(const HealthJson& obj, const std::string& path, const char* key) {
  auto it = obj.find(key);
  const std::string name = path.empty() ? key : path + "." + key;
  if (it == obj.end()) return Fail(Errorf("key {} is missing", name));
  return &*it;
}

Result<std::string> HealthText(const HealthJson& obj, const std::string& path, const char* key) {
  auto v = HealthMember(obj, path, key);
  if (!v) return Fail(v.error());
  // path is joined without a test for the empty root path, so callers must pass a nested one, as
  // DecodeHealth does.
  if (!(*v)->is_string()) return Fail(Errorf("key {}.{} is not a string", path, key));
  return (*v)->get<std::string>();
}

Result<bool> HealthFlag(const HealthJson& obj, const std::string& path, const char* key) {
  auto v = HealthMember(obj, path, key);
  if (!v) return Fail(v.error());
  if (!(*v)->is_boolean()) {
    return Fail(Errorf("key {} is not a boolean", path.empty() ? std::string(key) : path + "." + key));
  }
  return (*v)->get<bool>();
}

Result<const HealthJson*> HealthObject(const HealthJson& obj, const std::string& path, const char* key) {
  auto v = HealthMember(obj, path, key);
  if (!v) return Fail(v.error());
  if (!(*v)->is_object()) {
    return Fail(Errorf("key {} is not an object", path.empty() ? std::string(key) : path + "." + key));
  }
  return *v;
}

// Fields are read in a fixed order and the first bad one gives the error: an answer lacking both
// listenerOwner and build is reported for listenerOwner. In **companion the first star opens the
// Result and the second follows the pointer into root.
Result<RuntimeHealth> DecodeHealth(const HealthJson& root) {
  if (!root.is_object()) return Fail(NewError("the answer is not a JSON object"));
  RuntimeHealth h;
  auto ok = HealthFlag(root, "", "ok");
  if (!ok) return Fail(ok.error());
  h.ok = *ok;
  auto companion = HealthObject(root, "", "companion");
  if (!companion) return Fail(companion.error());
  auto version = HealthText(**companion, "companion", "version");
  if (!version) return Fail(version.error());
  h.companion_version = *version;
  auto runtime = HealthObject(**companion, "companion", "runtime");
  if (!runtime) return Fail(runtime.error());
  auto owner = HealthText(**runtime, "companion.runtime", "listenerOwner");
  if (!owner) return Fail(owner.error());
  h.listener_owner = *owner;
  auto app = HealthObject(**companion, "companion", "app");
  if (!app) return Fail(app.error());
  auto app_version = HealthText(**app, "companion.app", "version");
  if (!app_version) return Fail(app_version.error());
  h.app_version = *app_version;
  auto build = HealthText(**app, "companion.app", "build");
  if (!build) return Fail(build.error());
  h.app_build = *build;
  auto installed = HealthFlag(**app, "companion.app", "installedInApplications");
  if (!installed) return Fail(installed.error());
  h.installed_in_applications = *installed;
  return h;
}


// Steps shared by both checks: ask the origin for its health and read the
// answer strictly.
Result<RuntimeHealth> FetchHealth(const httpclient::Client& client, const Url& origin) {
  auto target = ResolveUrl(origin, kHealthPath);
  if (!target) return Fail(target.error());
  httpclient::Request req;
  req.method = "GET";
  req.url = target->Href();
  req.max_body_bytes = 64 << 10;
  auto resp = client.Do(std::move(req));
  if (!resp) return Fail(resp.error());
  if (resp->status != 200) return Fail(NewError(HttpStatusText(resp->status)));
  // Tested before parsing: a body cut at 65536 bytes would otherwise fail as broken JSON and hide
  // the real reason.
  if (resp->body_truncated) return Fail(NewError("read runtime health: the answer is larger than 64 KiB"));
  auto health = ReadRuntimeHealth(resp->body);
  if (!health) return Fail(health.error());
  return health;
}

}  // namespace

std::string HttpStatusText(int status) {
  const std::string_view reason = httpserver::ReasonPhrase(status);
  return fmt::format("HTTP {} {}", status, reason.empty() ? "<unknown status code>" : reason);
}

Result<RuntimeHealth> ReadRuntimeHealth(std::string_view body) {
  std::vector<HealthFrame> stack;
  std::string duplicate;
  // The parsed tree holds one value per key, so repeats have to be caught while the parser reports
  // them. Going down to the app object, the frames have the paths "", "companion" and
  // "companion.app", each built from the path and last_key of its parent.
  auto watch = [&](int /*depth*/, HealthJson::parse_event_t event, HealthJson& parsed) {
    using E = HealthJson::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        HealthFrame frame;
        frame.object = event == E::object_start;
        if (stack.empty()) {
          frame.listed = frame.object;
        } else if (const HealthFrame& parent = stack.back(); parent.object && parent.listed) {
          frame.path = parent.path.empty() ? parent.last_key : parent.path + "." + parent.last_key;
          frame.listed = frame.object && ListedHealthKey(parent.path, parent.last_key);
        }
        stack.push_back(std::move(frame));
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        // A key event comes only inside an open object, so the stack is not empty here.
        HealthFrame& frame = stack.back();
        frame.last_key = parsed.get<std::string>();
        // insert reports false on the second sighting of a key. The first repeat found is the one
        // kept for the message.
        if (frame.listed && ListedHealthKey(frame.path, frame.last_key) && !frame.keys.insert(frame.last_key).second &&
            duplicate.empty()) {
          duplicate = frame.path.empty() ? frame.last_key : frame.path + "." + frame.last_key;
        }
        break;
      }
      case E::value:
        break;
    }
    return true;
  };
  HealthJson root;
  try {
    root = HealthJson::parse(body.begin(), body.end(), watch);
  } catch (const HealthJson::exception& e) {
    return Fail(Wrap("read runtime health", NewError(e.what())));
  }
  // Looked at before decoding, so a repeated key is reported even when another one is missing.
  if (!duplicate.empty()) return Fail(Wrap("read runtime health", Errorf("key {} is given twice", duplicate)));
  auto h = DecodeHealth(root);
  if (!h) return Fail(Wrap("read runtime health", h.error()));
  return h;
}

std::vector<Url> EndpointCandidates(const std::string& endpoint_file) {
  std::vector<Url> out;
  if (!endpoint_file.empty()) {
    if (auto text = ReadFile(endpoint_file)) {
      const auto doc = HealthJson::parse(*text, nullptr, /*allow_exceptions=*/false);
      // Without exceptions a syntax error gives a discarded value, which is not an object, so a
      // broken file leads to the default origin just as a missing one does.
      if (doc.is_object()) {
        auto it = doc.find("origin");
        if (it != doc.end() && it->is_string()) {
          auto url = ParseUrl(it->get<std::string>());
          // The host is compared as ParseUrl gives it: the name localhost is turned away, while a
          // hex spelling that parses to the same address is accepted.
          if (url && url->scheme == "http" && url->host == "127.0.0.1") out.push_back(*url);
        }
      }
    }
  }
  auto fallback = ParseUrl(kDefaultOrigin);
  // Href is the normalised form, so a file naming the default origin with or without a trailing
  // slash adds no second entry.
  if (out.empty() || out.front().Href() != fallback->Href()) out.push_back(*fallback);
  return out;
}

httpclient::ClientPtr NewHealthClient(httpclient::RoundTripFunc round_trip) {
  auto client = std::make_shared<httpclient::Client>();
  client->timeout = kHttpCallLimit;
  client->round_trip = std::move(round_trip);
  return client;
}

// The first mismatch decides the text: with both a wrong version and a foreign owner, the caller
// reads about the version.
Status CheckRuntimeHealth(const httpclient::Client& client, const Url& origin, const HealthExpectation& expected) {
  auto health = FetchHealth(client, origin);
  if (!health) return Fail(health.error());
  if (!health->ok) return Fail(NewError("runtime reports not ok"));
  if (health->companion_version != expected.companion_version) {
    return Fail(Errorf("runtime version {} != {}", health->companion_version, expected.companion_version));
  }
  if (health->app_version != expected.shell_version || health->app_build != expected.shell_build) {
    return Fail(Errorf("runtime registered for app {}+{}, this shell is {}+{}", health->app_version, health->app_build,
                       expected.shell_version, expected.shell_build));
  }
  if (!health->installed_in_applications) return Fail(NewError("runtime does not run next to the shell"));
  if (health->listener_owner != kServiceLabel) return Fail(Errorf("runtime is owned by {}", health->listener_owner));
  return Ok();
}

bool FindHealthyRuntime(const httpclient::Client& client, const Url& origin) {
  auto health = FetchHealth(client, origin);
  // FetchHealth still demands every field with its type, so an answer without build fails here
  // although build is not compared.
  return health && health->listener_owner == kServiceLabel;
}

ReadinessWait::ReadinessWait()
    : now([] { return std::chrono::steady_clock::now(); }),
      sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }),
      endpoint_file([] { return runtimepaths::RuntimeEndpointFile(""); }),
      make_client([] { return NewHealthClient(); }) {}

Result<Url> ReadinessWait::WaitUntilReady(const HealthExpectation& expected, std::chrono::seconds limit) const {
  const auto deadline = now() + limit;
  std::string last = "no response";
  const httpclient::ClientPtr client = make_client();
  for (;;) {
    for (const Url& candidate : EndpointCandidates(endpoint_file())) {
      auto verdict = CheckRuntimeHealth(*client, candidate, expected);
      if (verdict) return candidate;
      // Overwritten by each failure, so the final error speaks of the last candidate of the last
      // pass, which is the default origin.
      last = fmt::format("{}: {}", candidate.Href(), verdict.error().Message());
    }
    // Neither the sleep nor a pass is cut short at the deadline: with two candidates at up to 5 s
    // each, the return can come some 10 s late.
    if (now() >= deadline) break;
    sleep(kPollPeriod);
  }
  return Fail(Errorf("the Companion did not become ready: {}", last));
}

}  // namespace glowdeck::shell
