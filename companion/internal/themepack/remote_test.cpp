#include "themepack/remote.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <condition_variable>
#include <thread>

#include "themepack/themepack.hpp"

namespace glowdeck::themepack {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;

std::string RefError(std::string_view location) {
  auto st = ValidatePublicHTTPSReference(location);
  return st ? "ok" : st.error().Message();
}

TEST(PublicHttpsTest, Locations) {
  EXPECT_EQ(RefError("http://example.com/p.zip"), "remote theme downloads require HTTPS");
  EXPECT_EQ(RefError("ftp://example.com/p.zip"), "remote theme downloads require HTTPS");
  EXPECT_EQ(RefError(" HTTPS://example.com/p.zip "), "ok");
  EXPECT_EQ(RefError("https://user@example.com/p.zip"),
            "remote theme URL must not contain credentials and must include a host");
  EXPECT_EQ(RefError("https:///p.zip"), "remote theme URL must not contain credentials and must include a host");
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

struct Pki {
  std::string ca_pem;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  ~Pki() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* x = X509_new();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_subject_alt_name, "DNS:pack.test,DNS:hop.test,IP:127.0.0.1");
  }
  X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256());
  return x;
}

Pki MakePki() {
  Pki pki;
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = MakeCert(ca_key, "glowdeck test ca", nullptr, nullptr, true);
  pki.key = EVP_EC_gen("P-256");
  pki.cert = MakeCert(pki.key, "pack.test", ca, ca_key, false);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, ca);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  pki.ca_pem.assign(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return pki;
}

class RemoteFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = std::make_unique<httplib::SSLServer>(pki_.cert, pki_.key);
    server_->Get(R"(/hop/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content(pack_, "application/zip");
        return;
      }
      res.status = 302;
      res.set_header("Location", fmt::format("https://hop.test:{}/hop/{}", port_, left - 1));
    });
    server_->Get("/to", [](const httplib::Request& req, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", req.get_param_value("u"));
    });
    server_->Get("/missing", [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      res.set_content("  not here \n", "text/plain");
    });
    server_->Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    port_ = server_->bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !server_->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_->stop();
    thread_.join();
  }

  // Loopback stands in for the public internet; everything else the
  // production rules say stays refused.
  AddressPolicy TestPolicy() const {
    AddressPolicy p;
    p.allowed = [](const IpAddress& a) { return a.String() == "127.0.0.1" || IsPublicRemoteAddress(a); };
    p.lookup = [](const Context&, const std::string& host) -> Result<std::vector<IpAddress>> {
      if (host == "pack.test" || host == "hop.test") return std::vector<IpAddress>{*IpAddress::Parse("127.0.0.1")};
      if (host == "mixed.test") {
        return std::vector<IpAddress>{*IpAddress::Parse("93.184.216.34"), *IpAddress::Parse("::ffff:10.0.0.1")};
      }
      return Fail(Errorf("lookup {}: no such host", host));
    };
    p.ca_pem = pki_.ca_pem;
    return p;
  }

  std::string Url(std::string_view host, std::string_view path) const {
    return fmt::format("https://{}:{}{}", host, port_, path);
  }

  std::string Fetch(const std::string& url, Duration limit = std::chrono::seconds(10)) {
    auto client = SecureRemoteClient(limit, TestPolicy());
    auto p = LoadRemoteZipWithClient(*client, url, SHA256Hex(pack_), static_cast<int64_t>(pack_.size()));
    return p ? "ok" : p.error().Message();
  }

  Pki pki_ = MakePki();
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  std::string pack_ = "not a real pack";
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

TEST_F(RemoteFetchTest, FollowsFourRedirectsAndRefusesTheFifth) {
  // The body is no archive: reaching the archive check proves the download.
  EXPECT_THAT(Fetch(Url("pack.test", "/hop/4")), ::testing::StartsWith("open theme pack zip https://pack.test:"));
  EXPECT_THAT(Fetch(Url("pack.test", "/hop/5")), EndsWith(": too many remote redirects"));
  EXPECT_THAT(Fetch(Url("pack.test", "/hop/5")), ::testing::StartsWith("download theme pack zip: Get "));
}

TEST_F(RemoteFetchTest, RedirectTargetsAreCheckedAgain) {
  EXPECT_THAT(Fetch(Url("pack.test", "/to?u=http://pack.test/x")), EndsWith(": remote theme downloads require HTTPS"));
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
  auto p = LoadRemoteZipWithClient(*client, fmt::format("https://127.0.0.1:{}/hop/0", port_), "x", 1);
  ASSERT_FALSE(p.has_value());
  EXPECT_THAT(p.error().Message(), EndsWith(": remote theme URL resolves to blocked address 127.0.0.1"));
}

TEST_F(RemoteFetchTest, StatusAndConnectFailures) {
  EXPECT_THAT(Fetch(Url("pack.test", "/missing")), "download theme pack zip: status=404 body=\"not here\"");
  // Nothing listens on the double's port once it is stopped.
  const std::string url = Url("pack.test", "/hop/0");
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  server_->stop();
  thread_.join();
  thread_ = std::thread([] {});
  const std::string got = Fetch(url);
  EXPECT_THAT(got, HasSubstr(fmt::format(": connect to validated remote host: dial tcp 127.0.0.1:{}:", port_)));
  EXPECT_THAT(got, EndsWith(": connect: connection refused"));
}

TEST_F(RemoteFetchTest, TheWholeExchangeIsBounded) {
  const std::string got = Fetch(Url("pack.test", "/slow"), std::chrono::milliseconds(300));
  EXPECT_THAT(got, HasSubstr("Client.Timeout exceeded"));
}

TEST_F(RemoteFetchTest, TrustsOnlyTheGivenRoots) {
  AddressPolicy p = TestPolicy();
  p.ca_pem.clear();  // the system's roots do not know the test CA
  auto client = SecureRemoteClient(std::chrono::seconds(5), p);
  auto r = LoadRemoteZipWithClient(*client, Url("pack.test", "/hop/0"), "x", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("download theme pack zip: Get "));
}

}  // namespace
}  // namespace glowdeck::themepack
