// The fake client's "serve" command: a small HTTP server on the given
// loopback port answering /health, /dashboard/v1/snapshot and
// /usage?provider=, with the bearer token from TALLYMETER_DASHBOARD_TOKEN
// required on the data routes. The scenario's "serve" member scripts
// statuses, bodies, delays and crashes; see fake_serve.hpp.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "testing/httplib_server/exclusive_port.hpp"

namespace {

using Json = nlohmann::json;

std::string Flag(int argc, char** argv, const char* flag) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], flag) == 0) return argv[i + 1];
  }
  return "";
}

void AppendLine(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ::flock(fd, LOCK_EX);
  std::string s = line + "\n";
  (void)!::write(fd, s.data(), s.size());
  ::close(fd);
}

void Pause(const Json& route) {
  int64_t ms = route.value("delayMs", int64_t{0});
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void Answer(const Json& route, httplib::Response& res, int default_status, const std::string& default_body) {
  Pause(route);
  res.status = route.value("status", default_status);
  std::string body = default_body;
  if (route.contains("body")) body = route["body"].is_string() ? route["body"].get<std::string>() : route["body"].dump();
  res.set_content(body, "application/json");
}

}  // namespace

int RunFakeServe(const Json& serve, int argc, char** argv) {
  const std::string host = Flag(argc, argv, "--host");
  const int port = std::atoi(Flag(argc, argv, "--port").c_str());
  std::string log;
  if (const char* v = std::getenv("FAKE_TALLYMETER_SERVE_LOG"); v && *v) {
    log = v;
  } else {
    log = serve.value("log", std::string());
  }
  const char* token_env = std::getenv("TALLYMETER_DASHBOARD_TOKEN");
  const std::string token = token_env ? token_env : "";
  const int exit_code = serve.value("exitCode", 3);
  const int64_t exit_after_requests = serve.value("exitAfterRequests", int64_t{0});

  if (int64_t ms = serve.value("startDelayMs", int64_t{0}); ms > 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  if (int64_t ms = serve.value("exitAfterMs", int64_t{0}); ms > 0) {
    std::thread([ms, exit_code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::_Exit(exit_code);
    }).detach();
  }

  std::atomic<int64_t> requests{0};
  std::atomic<int64_t> health_requests{0};
  // Logs the request and crashes when the scenario says this one is the last.
  auto arrive = [&](const httplib::Request& req) -> std::string {
    std::string auth = "missing";
    if (req.has_header("Authorization")) {
      auth = !token.empty() && req.get_header_value("Authorization") == "Bearer " + token ? "ok" : "wrong";
    }
    std::string query;
    for (const auto& [k, v] : req.params) query += (query.empty() ? "" : "&") + k + "=" + v;
    AppendLine(log, Json{{"pid", ::getpid()}, {"path", req.path}, {"query", query}, {"auth", auth}}.dump());
    if (exit_after_requests > 0 && ++requests >= exit_after_requests) std::_Exit(exit_code);
    return auth;
  };
  auto refuse = [](httplib::Response& res) {
    res.status = 401;
    res.set_content(R"({"error":"unauthorized"})", "application/json");
  };

  httplib::Server server;
  // Each answer closes its connection ("Connection: close"): the library
  // watches a kept connection by waking every 10 ms, which made this double
  // the busiest process of an idle demo. A client learns of the close from
  // the answer itself, so nothing it sends is lost to it.
  server.set_keep_alive_max_count(1);
  // A request slow to arrive on a new connection (a loaded machine) is
  // still waited for.
  server.set_keep_alive_timeout(30);
  server.Get("/health", [&](const httplib::Request& req, httplib::Response& res) {
    arrive(req);
    Json route = serve.value("health", Json::object());
    const int64_t n = health_requests++;
    int status = route.value("status", 200);
    if (route.contains("sequence") && n < static_cast<int64_t>(route["sequence"].size())) {
      status = route["sequence"][n].get<int>();
    }
    Pause(route);
    res.status = status;
    res.set_content("{\"ok\":true}", "application/json");
  });
  server.Get("/dashboard/v1/snapshot", [&](const httplib::Request& req, httplib::Response& res) {
    if (arrive(req) != "ok") return refuse(res);
    if (!serve.contains("snapshot")) {
      res.status = 404;
      return;
    }
    Answer(serve["snapshot"], res, 200, "{}");
  });
  server.Get("/usage", [&](const httplib::Request& req, httplib::Response& res) {
    if (arrive(req) != "ok") return refuse(res);
    const std::string provider = req.get_param_value("provider");
    const Json usage = serve.value("usage", Json::object());
    if (usage.contains(provider)) return Answer(usage[provider], res, 200, "[]");
    if (usage.contains("*")) return Answer(usage["*"], res, 200, "[]");
    res.status = 404;
  });
  glowdeck::httplib_server::BindExclusively(server);
  if (!server.listen(host.empty() ? "127.0.0.1" : host, port)) {
    std::fprintf(stderr, "fake tallymeter-cli serve: cannot listen on %s:%d\n", host.c_str(), port);
    return 1;
  }
  return 0;
}
