/*
 * Runs one made-up request through the library's own parser so that parsing fills its tables on a
 * single thread. MakeLibraryTables has a temporary Parser hand process_request a OneRequest, which
 * plays the connection from memory.
 */
#include "testing/httplib_server/library_tables.hpp"

#include <httplib.h>

#include <algorithm>
#include <mutex>
#include <string>

namespace glowdeck::httplib_server {
namespace {

#if defined(__SANITIZE_THREAD__)
// Feeds the library one request and discards the answer.
class OneRequest final : public httplib::Stream {
 public:
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    // Once the text is used up this is 0, which the library takes as the end of the stream.
    size_t n = std::min(size, text_.size() - at_);
    std::copy_n(text_.data() + at_, n, ptr);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char*, size_t size) override { return static_cast<ssize_t>(size); }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
  void get_local_ip_and_port(std::string& ip, int& port) const override { ip = "127.0.0.1", port = 0; }
  socket_t socket() const override { return INVALID_SOCKET; }

 private:
  // The method is not a known one, so the parser must consult its method set, and no route is
  // needed.
  std::string text_ = "REFUSED / HTTP/1.1\r\n\r\n";
  size_t at_ = 0;
};

// process_request is the library's protected entry for one parsed request.
class Parser final : public httplib::Server {
 public:
  void ParseOne() {
    OneRequest request;
    bool closed = false;
    (void)process_request(request, true, closed, [](httplib::Request&) {});
  }
};
#endif

}  // namespace

void MakeLibraryTables() {
#if defined(__SANITIZE_THREAD__)
  // Callers that arrive during the first call wait until it is done.
  static std::once_flag once;
  std::call_once(once, [] { Parser().ParseOne(); });
#endif
}

}  // namespace glowdeck::httplib_server
