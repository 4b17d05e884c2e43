// A loopback HTTPS double for the hosts that serve catalogs, packs and
// releases. Each double makes its own certificate authority (P-256, valid
// for an hour either side of now) and a server certificate for the names it
// is given plus 127.0.0.1; clients trust it through ca_pem(), never through
// the system's roots.
//
// Register routes on server() before Start(); Stop() (or the destructor)
// ends it. Handlers run on the server's pool.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace glowdeck::testing {

class HttpsDouble {
 public:
  // names: DNS names the certificate covers besides 127.0.0.1. plain_http
  // serves without TLS, for a built program that cannot be handed the test
  // CA (the addresses it reaches are settings that allow http).
  explicit HttpsDouble(std::vector<std::string> names = {"pack.test"}, bool plain_http = false);
  ~HttpsDouble();
  HttpsDouble(const HttpsDouble&) = delete;
  HttpsDouble& operator=(const HttpsDouble&) = delete;

  httplib::Server& server() { return *server_; }
  // Listens on a free port of 127.0.0.1; false when it cannot. acceptable,
  // when set, turns down ports a test must not see (for example ones whose
  // number could be read as a status code in an error text).
  bool Start(const std::function<bool(int)>& acceptable = {});
  void Stop();

  int port() const { return port_; }
  const std::string& ca_pem() const { return ca_pem_; }
  // "https://<host>:<port><path>" ("http://" when plain)
  std::string Url(std::string_view host, std::string_view path) const;

 private:
  std::string ca_pem_;
  std::unique_ptr<httplib::Server> server_;
  bool plain_http_ = false;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace glowdeck::testing
