/*
 * Builds a throwaway certificate chain and serves it, or plain HTTP, on a loopback port. The
 * constructor makes the authority, signs the server certificate with it and keeps the authority's
 * PEM text. Start sets the socket options, binds and then runs the accept loop on a thread, which
 * Stop ends and joins.
 */
#include "testing/https_double/https_double.hpp"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <chrono>

#include "testing/httplib_server/acceptable_port.hpp"
#include "testing/httplib_server/exclusive_port.hpp"
#include "testing/httplib_server/listening.hpp"

namespace glowdeck::testing {
namespace {

// A null issuer makes a self-signed authority; otherwise issuer_key signs. The caller frees the
// result.
X509* MakeCert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, const std::string& san) {
  const bool ca = issuer == nullptr;
  X509* x = X509_new();
  // The field counts from zero: 2 means version 3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_set_issuer_name(x, ca ? name : X509_get_subject_name(issuer));
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, ca ? x : issuer, x, nullptr, nullptr, 0);
  auto add = [&](int nid, const char* value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (ca) {
    add(NID_basic_constraints, "critical,CA:TRUE");
    add(NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add(NID_subject_alt_name, san.c_str());
  }
  // Signing comes last because the signature covers every field set above.
  X509_sign(x, ca ? key : issuer_key, EVP_sha256());
  return x;
}

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  // data points into the BIO and has no terminating zero, so it is copied by length before the BIO
  // is freed.
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

HttpsDouble::HttpsDouble(std::vector<std::string> names, bool plain_http) : plain_http_(plain_http) {
  std::string san;
  for (const auto& n : names) san += "DNS:" + n + ",";
  san += "IP:127.0.0.1";
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  X509* ca = MakeCert(ca_key, "glowdeck test ca", nullptr, nullptr, san);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = MakeCert(key, names.empty() ? "localhost" : names.front().c_str(), ca, ca_key, san);
  ca_pem_ = Pem(ca);
  if (plain_http_) server_ = std::make_unique<httplib::Server>();
  else server_ = std::make_unique<httplib::SSLServer>(cert, key);  // copies both
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(ca);
  EVP_PKEY_free(ca_key);
}

HttpsDouble::~HttpsDouble() { Stop(); }

bool HttpsDouble::Start(const std::function<bool(int)>& acceptable) {
  // The options apply when the socket is created, so they must be set before either bind.
  httplib_server::BindExclusively(*server_);
  port_ = acceptable ? httplib_server::BindToAcceptablePort(*server_, "127.0.0.1", acceptable)
                     : server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  return httplib_server::ListenInBackground(*server_, thread_);
}

void HttpsDouble::Stop() {
  server_->stop();
  // The joinable check lets Stop run twice, as when the destructor follows an explicit call, or
  // without a started thread.
  if (thread_.joinable()) thread_.join();
}

std::string HttpsDouble::Url(std::string_view host, std::string_view path) const {
  return fmt::format("{}://{}:{}{}", plain_http_ ? "http" : "https", host, port_, path);
}

}  // namespace glowdeck::testing
