// A Server in a temporary home on a fake clock, with a way to call its
// handler in memory and to serve it for real on 127.0.0.1:0.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "companionapi/reply.hpp"
#include "companionapi/server.hpp"
#include "providers/service.hpp"
#include "testing/fakes/fake_clock.hpp"
#include "testing/fakes/temp_dir.hpp"

namespace glowdeck::companionapi::testsupport {

class ServerHarness {
 public:
  // writer: the daemon's server (display writer), else the api command's.
  explicit ServerHarness(bool writer = false, Options options = {}) {
    options.Addr = "127.0.0.1:0";
    options.Home = home_.path();
    // Every worker is a thread started up front; the full pool makes each
    // test start slowly under a sanitizer, and only tests that ask for it
    // by a number of their own need it.
    if (options.Serve.worker_threads == httpserver::ServeTunables{}.worker_threads) options.Serve.worker_threads = 8;
    if (writer) options.PauseDisplayStream = [](bool) {};
    auto s = Server::New(std::move(options));
    EXPECT_TRUE(s) << (s ? "" : s.error().Message());
    server_ = std::move(*s);
    server_->deps().now = [this] { return clock_.Now(); };
    // Ages and deadlines follow the same fake clock unless a test parts them.
    server_->deps().steadyNow = [this] {
      return std::chrono::steady_clock::time_point(clock_.Now().time_since_epoch());
    };
    server_->deps().getenv = [this](std::string_view name) {
      std::lock_guard lock(mu_);
      auto it = env_.find(std::string(name));
      return it == env_.end() ? std::string() : it->second;
    };
    server_->deps().executablePath = [] { return std::string(); };
    server_->deps().warn = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      warnings_.emplace_back(line);
    };
    // No test reaches a usage tool unless it binds one again.
    providers::ProvidersDeps& p = server_->providers().deps;
    p.probeProviderSetup = [](const Context&, std::string_view) {
      return tallymeter::ProviderSetup{.Status = std::string(tallymeter::kSetupRequired)};
    };
    p.probeExactProvider = [](const Context&, std::string_view, std::string_view) {
      return tallymeter::ProviderSetup{.Status = std::string(tallymeter::kSetupRequired)};
    };
    p.load = p.loadInventory = [](const Context&) -> Result<providers::SettingsList> {
      return Fail(NewError("no usage tool in tests"));
    };
    p.forgetInventory = [] {};
  }

  ~ServerHarness() { (void)Stop(); }

  Server& server() { return *server_; }
  glowdeck::testing::FakeClock& clock() { return clock_; }
  const std::string& home() const { return home_.path(); }
  void SetEnv(std::string name, std::string value) {
    std::lock_guard lock(mu_);
    env_[std::move(name)] = std::move(value);
  }
  std::vector<std::string> warnings() {
    std::lock_guard lock(mu_);
    return warnings_;
  }

  // One request through the route table, in memory, admitted as the serve
  // loop admits it (an early answer, the route's body limit). Host names
  // the API.
  // A handler that decodes a body its route did not admit fails the test.
  Response Call(const std::string& method, const std::string& path, std::optional<std::string> body = std::nullopt,
                std::map<std::string, std::string> headers = {}) {
    if (!service_.handle) service_ = server_->MakeService();
    return CallWith(service_, method, path, std::move(body), std::move(headers));
  }

  // The same through another service built on this server.
  Response CallWith(const httpserver::Service& service, const std::string& method, const std::string& path,
                    std::optional<std::string> body = std::nullopt, std::map<std::string, std::string> headers = {}) {
    httpserver::HttpRequest http;
    http.method = method;
    http.path = path;
    // A query is parsed as the server would ("%20" and "+" decoded).
    if (size_t q = path.find('?'); q != std::string::npos) {
      http.path = path.substr(0, q);
      httpserver::ParseQuery(path.substr(q + 1), http.params);
    }
    http.headers.emplace("Host", "127.0.0.1:" + std::to_string(port_));
    for (auto& [k, v] : headers) {
      http.headers.erase(k);
      http.headers.emplace(k, v);
    }
    const std::string data = body.value_or("");
    if (body) http.headers.emplace("Content-Length", std::to_string(data.size()));
    const Admission admission = service.admit(Request(http));
    if (admission.answer) return *admission.answer;
    Request::Body admitted{.data = data.substr(0, admission.body_limit),
                           .truncated = data.size() > admission.body_limit,
                           .admitted = admission.body_limit > 0};
    Request req(std::move(http), std::move(admitted), Context::Background());
    Response res;
    service.handle(req, res);
    if (std::string_view route = req.note(kUnadmittedBodyNote); !route.empty()) {
      ADD_FAILURE() << route << " decodes a body its route's admission does not take";
    }
    return res;
  }

  // Serves on a fresh loopback port until Stop.
  int Start() {
    auto listener = httpserver::Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener);
    port_ = listener->port();
    auto [ctx, cancel] = WithCancel(Context::Background());
    cancel_ = cancel;
    thread_ =
        std::thread([this, ctx, l = std::move(*listener)]() mutable { result_ = server_->Serve(ctx, std::move(l)); });
    return port_;
  }

  Status Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
    return result_;
  }

  // Stops serving and destroys the server, as its host does at exit.
  Status Destroy() {
    Status st = Stop();
    server_.reset();
    return st;
  }

  std::unique_ptr<httplib::Client> Client() {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port_);
    // Generous: a sanitizer build on a busy machine answers slowly.
    c->set_connection_timeout(30);
    c->set_read_timeout(60);
    return c;
  }
  int port() const { return port_; }

 private:
  glowdeck::testing::TempDir home_;
  glowdeck::testing::FakeClock clock_;
  std::unique_ptr<Server> server_;
  httpserver::Service service_;
  std::mutex mu_;
  std::map<std::string, std::string> env_;
  std::vector<std::string> warnings_;
  std::thread thread_;
  CancelFunc cancel_;
  Status result_;
  int port_ = 0;
};

// Writes request to 127.0.0.1:port exactly as given (no client cleans it
// first) and returns every byte answered until the server closes. Sending
// stops early when the server stops reading; replies wait at most 30 s.
inline std::string RawExchange(int port, std::string_view request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t at = 0; at < request.size();) {
    const ssize_t n = ::send(fd, request.data() + at, std::min<size_t>(1 << 20, request.size() - at), MSG_NOSIGNAL);
    if (n <= 0) break;
    at += static_cast<size_t>(n);
  }
  std::string reply;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) reply.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return reply;
}

}  // namespace glowdeck::companionapi::testsupport
