// A fake release and code host on loopback HTTPS (certificate authority made
// at test time, see https_double.hpp): serves files and the code host's
// "latest release" answer by path, and on request stalls a path until
// released, cuts a body off after some bytes, answers 404 (any unknown path)
// or redirects. Bodies of any size are generated on the fly, so a test can
// offer more than a download may take without holding it in memory.
//
// Thread safety: every public method may be called from any thread while the
// server runs; handlers run on the server's pool.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "testing/https_double/https_double.hpp"

namespace glowdeck::testing {

struct ReleaseHostRequest {
  std::string path;
  std::string user_agent;
  std::string accept;
  std::string api_version;  // X-GitHub-Api-Version
};

class ReleaseHost {
 public:
  // plain_http: served without TLS (see HttpsDouble).
  explicit ReleaseHost(bool plain_http = false);
  // Releases stalled requests, then stops.
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  bool Start();
  void Stop();
  // "https://127.0.0.1:<port>" (or "http://"): both the web and the API base.
  std::string Base() const;
  std::string Url(std::string_view path) const { return Base() + std::string(path); }
  const std::string& ca_pem() const { return https_.ca_pem(); }

  // path is the request path as sent (escaped form).
  void Put(std::string path, std::string body, std::string content_type = "application/octet-stream");
  // /repos/<repo>/releases/latest answering {"tag_name": tag, ...}.
  void PutLatestRelease(std::string_view repo, std::string_view tag);
  // Answers status with body (a 204 sends none).
  void PutStatus(std::string path, int status, std::string body = "");
  // size bytes of a repeating pattern, streamed with their length declared.
  void PutGenerated(std::string path, int64_t size);
  // Declares body's whole length but closes the connection after the first
  // `after` bytes.
  void PutCut(std::string path, std::string body, size_t after);
  // Answers only once ReleaseStalls is called (or the host stops).
  void PutStall(std::string path);
  void PutRedirect(std::string path, std::string location, int status = 302);
  void Remove(const std::string& path);

  void ReleaseStalls();
  // Blocks (bounded) until n requests are stalled.
  bool WaitStalled(int n) const;
  std::vector<ReleaseHostRequest> Requests() const;

 private:
  enum class Kind { kBody, kGenerated, kCut, kStall, kRedirect };
  struct Entry {
    Kind kind = Kind::kBody;
    std::string body;
    std::string content_type;
    int64_t size = 0;
    size_t after = 0;
    std::string location;
    int status = 200;
  };

  HttpsDouble https_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, Entry> entries_;
  std::vector<ReleaseHostRequest> requests_;
  bool released_ = false;
  int stalled_ = 0;
};

}  // namespace glowdeck::testing
