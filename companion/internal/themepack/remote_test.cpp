#include "themepack/remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "testing/https_double/https_double.hpp"
#include "themepack/themepack.hpp"

namespace glowdeck::themepack {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

// Flattens the status to text so that acceptance and the exact refusal compare the same way. No
// policy is passed, so the production rules judge each location.
std::string RefError(std::string_view location) {
  auto st = ValidatePublicHTTPSReference(location);
  return st ? "ok" : st.error().Message();
}

TEST(PublicHttpsTest, Locations) {
  EXPECT_EQ(RefError("http://example.com/p.zip"), "remote theme downloads require HTTPS");
  EXPECT_EQ(RefError("ftp://example.com/p.zip"), "remote theme downloads require HTTPS");
  // Covers two allowances at once: the scheme matches in any case, and surrounding spaces are
  // ignored.
  EXPECT_EQ(RefError(" HTTPS://example.com/p.zip "), "ok");
  EXPECT_EQ(RefError("https://user@example.com/p.zip"),
            "remote theme URL must not contain credentials and must include a host");
  EXPECT_EQ(RefError("https:///p.zip"), "remote theme URL must not contain credentials and must include a host");
  // The bracket is never closed, so this fails in URL parsing; only the prefix is pinned because
  // the rest is the parser's wording.
  EXPECT_THAT(RefError("https://[::1/x"), ::testing::StartsWith("parse remote URL: "));

  const std::pair<const char*, const char*> blocked[] = {
      {"127.0.0.1", "127.0.0.1"},     {"10.1.2.3", "10.1.2.3"},         {"100.64.0.1", "100.64.0.1"},
      {"198.19.255.255", "198.19.255.255"}, {"[::1]", "::1"},           {"[::ffff:192.168.1.5]", "192.168.1.5"},
      {"0.0.0.0", "0.0.0.0"},         {"255.255.255.255", "255.255.255.255"}, {"172.31.0.1", "172.31.0.1"},
      {"169.254.1.1", "169.254.1.1"}, {"224.0.0.1", "224.0.0.1"},       {"239.1.1.1", "239.1.1.1"},
      {"[::]", "::"},                 {"[fd00::1]", "fd00::1"},         {"[fe80::1]", "fe80::1"},
      {"[ff02::1]", "ff02::1"},
  };
  for (auto [host, shown] : blocked) {
    EXPECT_EQ(RefError(fmt::format("https://{}:8443/p.zip", host)),
              fmt::format("remote theme URL resolves to blocked address {}", shown))
        << host;
  }
  for (const char* host : {"100.128.0.1", "198.20.0.1", "100.63.255.255", "198.17.255.255", "172.32.0.1", "8.8.8.8",
                           "[2606:4700::1]"}) {
    EXPECT_EQ(RefError(fmt::format("https://{}/p.zip", host)), "ok") << host;
  }
}

// ---- A loopback HTTPS double with a CA made for the test ---------------------------

class RemoteFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& server = double_.server();
    // /hop/N answers with N redirects before the body: /hop/2 leads to /hop/1, then to /hop/0.
    // Each redirect names hop.test, so a chain begun at pack.test also changes host.
    server.Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content(pack_, "application/zip");
        return;
      }
      res.status = 302;
      res.set_header("Location", fmt::format("https://hop.test:{}/hop/{}", port_, left - 1));
    });
    server.Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("u"));
    });
    server.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("  not here \n", "text/plain");
    });
    // An error answer far longer than any pack, written as long as it is read.
    server.Get("/endless-error", [this](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      // Sent in chunks with no announced length, so the client can't tell the size beforehand. The
      // cap of 16 MiB above the archive limit ends the loop even for a client that reads
      // everything; a failed write ends it sooner.
      res.set_chunked_content_provider(
          "text/plain",
          [this](size_t, httplib::DataSink& sink) {
            const std::string chunk(64 << 10, 'e');
            while (error_bytes_sent_ < (kMaxArchiveBytes + (16 << 20)) && sink.write(chunk.data(), chunk.size())) {
              error_bytes_sent_ += chunk.size();
            }
            sink.done();
            return true;
          },
          [this](bool) {
            // Runs whether the answer completed or broke off, hence the ignored flag; the waiting
            // test only needs to know that no more bytes will be counted.
            std::lock_guard lock(mu_);
            error_answer_ended_ = true;
            cv_.notify_all();
          });
    });
    server.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Waits on a predicate, so a release that came before the wait still counts and a spurious
      // wakeup doesn't end it.
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    ASSERT_TRUE(double_.Start());
    // The handlers read port_ through this when a request arrives, so it can be set after they are
    // registered.
    port_ = double_.port();
  }

  void TearDown() override {
    {
      // Has to come before Stop: a /slow handler still waiting would otherwise sit out its 10
      // seconds while the server shuts down.
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    double_.Stop();
  }

  // Loopback stands in for the public internet; everything else the
  // production rules say stays refused.
  AddressPolicy TestPolicy() const {
    AddressPolicy p;
    p.allowed = [](const IpAddress& a) { return a.String() == "127.0.0.1" || IsPublicRemoteAddress(a); };
    p.lookup = [](const Context&, const std::string& host) -> Result<std::vector<IpAddress>> {
      if (host == "pack.test" || host == "hop.test") return std::vector<IpAddress>{*IpAddress::Parse("127.0.0.1")};
      // The public address comes first and the private one second, in mapped form, so a check of
      // the first address alone would let this host pass.
      if (host == "mixed.test") {
        return std::vector<IpAddress>{*IpAddress::Parse("93.184.216.34"), *IpAddress::Parse("::ffff:10.0.0.1")};
      }
      return Fail(Errorf("lookup {}: no such host", host));
    };
    p.ca_pem = double_.ca_pem();
    return p;
  }

  std::string Url(std::string_view host, std::string_view path) const {
    return fmt::format("https://{}:{}{}", host, port_, path);
  }

  // Passes the true hash and length of pack_, so neither can be the cause of a failure a test
  // sees.
  std::string Fetch(const std::string& url, Duration limit = std::chrono::seconds(10)) {
    auto client = SecureRemoteClient(limit, TestPolicy());
    auto p = LoadRemoteZipWithClient(*client, url, SHA256Hex(pack_), static_cast<int64_t>(pack_.size()));
    return p ? "ok" : p.error().Message();
  }

  testing::HttpsDouble double_{{"pack.test", "hop.test"}};
  int port_ = 0;
  std::string pack_ = "not a real pack";
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  // Atomic because a server thread adds to it without holding mu_ while the test reads it.
  std::atomic<int64_t> error_bytes_sent_{0};
  bool error_answer_ended_ = false;
};

TEST_F(RemoteFetchTest, FollowsFourRedirectsAndRefusesTheFifth) {
  // The body is no archive: reaching the archive check proves the download.
  EXPECT_THAT(Fetch(Url("pack.test", "/hop/4")), ::testing::StartsWith("open theme pack zip https://pack.test:"));
  // Four redirects are the limit: /hop/4 makes five requests and gets the body, while /hop/5 would
  // need a fifth redirect.
  EXPECT_THAT(Fetch(Url("pack.test", "/hop/5")), EndsWith(": too many remote redirects"));
  EXPECT_THAT(Fetch(Url("pack.test", "/hop/5")), ::testing::StartsWith("download theme pack zip: Get "));
}

TEST_F(RemoteFetchTest, RedirectTargetsAreCheckedAgain) {
  // pack.test itself resolves to an allowed address, so only the scheme can cause this refusal.
  EXPECT_THAT(Fetch(Url("pack.test", "/to?u=http://pack.test/x")), EndsWith(": remote theme downloads require HTTPS"));
  // A literal address and a looked-up one are refused with different messages, so this case and
  // the next pin both checks on redirects.
  EXPECT_THAT(Fetch(Url("pack.test", "/to?u=https://10.0.0.1/x")),
              EndsWith(": remote theme URL resolves to blocked address 10.0.0.1"));
  EXPECT_THAT(Fetch(Url("pack.test", "/to?u=https://mixed.test/x")),
              EndsWith(": remote theme host includes blocked address 10.0.0.1"));
}

TEST_F(RemoteFetchTest, HostsResolvingAnywhereNonPublicAreRefused) {
  EXPECT_THAT(Fetch(Url("mixed.test", "/hop/0")), EndsWith(": remote theme host includes blocked address 10.0.0.1"));
  EXPECT_THAT(Fetch(Url("nowhere.test", "/hop/0")), EndsWith(": resolve remote theme host: lookup nowhere.test: no such host"));
  // The production rules refuse the loopback double outright.
  auto client = SecureRemoteClient(std::chrono::seconds(5));
  // The hash and size are dummies; the address is refused before there is a body to compare them
  // with.
  auto p = LoadRemoteZipWithClient(*client, fmt::format("https://127.0.0.1:{}/hop/0", port_), "x", 1);
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(p.error().Message(), EndsWith(": remote theme URL resolves to blocked address 127.0.0.1"));
}

// Only the start of an error answer is quoted, so only that much is read:
// the host's writes fail once the connection is dropped.
TEST_F(RemoteFetchTest, AnErrorAnswerIsReadNoFurtherThanItsQuote) {
  EXPECT_EQ(fmt::format("download theme pack zip: status=503 body=\"{}\"", std::string(512, 'e')),
            Fetch(Url("pack.test", "/endless-error")));
  std::unique_lock lock(mu_);
  // The handler must have ended before the counter is read, or the count could still be growing
  // when it is compared.
  ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(30), [this] { return error_answer_ended_; }));
  // What socket buffers hold is all the host could write.
  EXPECT_LT(error_bytes_sent_.load(), kMaxArchiveBytes / 2);
}

TEST_F(RemoteFetchTest, StatusAndConnectFailures) {
  EXPECT_THAT(Fetch(Url("pack.test", "/missing")), "download theme pack zip: status=404 body=\"not here\"");
  // Nothing listens on the double's port once it is stopped.
  const std::string url = Url("pack.test", "/hop/0");
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  // TearDown stops the double again, so Stop has to tolerate a second call.
  double_.Stop();
  const std::string got = Fetch(url);
  EXPECT_THAT(got, HasSubstr(fmt::format(": connect to validated remote host: dial tcp 127.0.0.1:{}:", port_)));
  EXPECT_THAT(got, EndsWith(": connect: connection refused"));
}

TEST_F(RemoteFetchTest, TheWholeExchangeIsBounded) {
  // The handler would hold the answer for up to 10 seconds, so only the client's own 300 ms limit
  // can end this quickly.
  const std::string got = Fetch(Url("pack.test", "/slow"), std::chrono::milliseconds(300));
  EXPECT_THAT(got, HasSubstr("Client.Timeout exceeded"));
}

TEST_F(RemoteFetchTest, TrustsOnlyTheGivenRoots) {
  AddressPolicy p = TestPolicy();
  p.ca_pem.clear();  // the system's roots do not know the test CA
  auto client = SecureRemoteClient(std::chrono::seconds(5), p);
  auto r = LoadRemoteZipWithClient(*client, Url("pack.test", "/hop/0"), "x", 1);
  // The host, path and address are the same as in successful downloads; only the missing root
  // differs. Just the prefix is checked, leaving the TLS wording open.
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("download theme pack zip: Get "));
}

}  // namespace
}  // namespace glowdeck::themepack
