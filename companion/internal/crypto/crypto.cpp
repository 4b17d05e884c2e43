/*
 * Binds the libcrypto functions once into a table of pointers and builds the digests, random bytes
 * and AES-256-GCM on it. Loaded holds the single outcome of that binding, table or error, for the
 * rest of the process. RandomBytes and the two GCM calls go through Loaded and pass a failure to
 * their caller, while the digests go through Lib, which aborts. The GCM calls keep their OpenSSL
 * context in a CipherCtx, so each return path frees it.
 */
#include "crypto/crypto.hpp"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>

#include "base/shared_library.hpp"

namespace glowdeck::crypto {
namespace {

// The soname of OpenSSL 3's libcrypto.
constexpr const char* kCryptoSoname = "libcrypto.so.3";

// The libcrypto entry points used here.
struct Libcrypto {
  // Each slot takes its type from OpenSSL's own declaration, so a call through the table is
  // type-checked like a direct one. The name strings in Load are not: a new entry needs the
  // matching name there as well.
  decltype(&RAND_bytes) rand_bytes;
  decltype(&ERR_get_error) err_get_error;
  decltype(&ERR_error_string_n) err_error_string_n;
  decltype(&EVP_sha256) evp_sha256;
  decltype(&EVP_md5) evp_md5;
  decltype(&EVP_Digest) evp_digest;
  decltype(&EVP_MD_CTX_new) md_ctx_new;
  decltype(&EVP_MD_CTX_free) md_ctx_free;
  decltype(&EVP_DigestInit_ex) digest_init;
  decltype(&EVP_DigestUpdate) digest_update;
  decltype(&EVP_DigestFinal_ex) digest_final;
  decltype(&EVP_aes_256_gcm) aes_256_gcm;
  decltype(&EVP_CIPHER_CTX_new) cipher_ctx_new;
  decltype(&EVP_CIPHER_CTX_free) cipher_ctx_free;
  decltype(&EVP_CIPHER_CTX_ctrl) cipher_ctx_ctrl;
  decltype(&EVP_EncryptInit_ex) encrypt_init;
  decltype(&EVP_EncryptUpdate) encrypt_update;
  decltype(&EVP_EncryptFinal_ex) encrypt_final;
  decltype(&EVP_DecryptInit_ex) decrypt_init;
  decltype(&EVP_DecryptUpdate) decrypt_update;
  decltype(&EVP_DecryptFinal_ex) decrypt_final;
};

// Fills the static table and returns a pointer to it, which stays valid until the program exits.
// Call it through Loaded, so that the table is written once and not while another thread reads it.
Result<const Libcrypto*> Load() {
  static Libcrypto lib;
  auto opened = OpenSharedLibrary(kCryptoSoname, "load libcrypto");
  if (!opened) return Fail(opened.error());
  void* h = *opened;
  auto bind = [h](const char* name, auto& slot) { return BindSymbol(h, name, slot); };
  // The chain stops at the first name that does not bind, so the dlerror text below speaks of that
  // symbol.
  const bool bound =
      bind("RAND_bytes", lib.rand_bytes) && bind("ERR_get_error", lib.err_get_error) &&
      bind("ERR_error_string_n", lib.err_error_string_n) && bind("EVP_sha256", lib.evp_sha256) &&
      bind("EVP_md5", lib.evp_md5) && bind("EVP_Digest", lib.evp_digest) && bind("EVP_MD_CTX_new", lib.md_ctx_new) &&
      bind("EVP_MD_CTX_free", lib.md_ctx_free) && bind("EVP_DigestInit_ex", lib.digest_init) &&
      bind("EVP_DigestUpdate", lib.digest_update) && bind("EVP_DigestFinal_ex", lib.digest_final) &&
      bind("EVP_aes_256_gcm", lib.aes_256_gcm) && bind("EVP_CIPHER_CTX_new", lib.cipher_ctx_new) &&
      bind("EVP_CIPHER_CTX_free", lib.cipher_ctx_free) && bind("EVP_CIPHER_CTX_ctrl", lib.cipher_ctx_ctrl) &&
      bind("EVP_EncryptInit_ex", lib.encrypt_init) && bind("EVP_EncryptUpdate", lib.encrypt_update) &&
      bind("EVP_EncryptFinal_ex", lib.encrypt_final) && bind("EVP_DecryptInit_ex", lib.decrypt_init) &&
      bind("EVP_DecryptUpdate", lib.decrypt_update) && bind("EVP_DecryptFinal_ex", lib.decrypt_final);
  if (!bound) return Fail(Errorf("load libcrypto: {}", dlerror()));
  return &lib;
}

// The local static runs Load once even when several threads arrive together. A failure is kept
// too: later calls get the same error and do not try to open the library again.
Result<const Libcrypto*> Loaded() {
  static const Result<const Libcrypto*> loaded = Load();
  return loaded;
}

// For the calls that cannot fail: a library that will not open ends the
// program, as it would have at start had it been linked.
const Libcrypto& Lib() {
  auto lib = Loaded();
  if (!lib) {
    std::fprintf(stderr, "%s\n", lib.error().Message().c_str());
    std::abort();
  }
  return **lib;
}

// Owns one cipher context for the length of a call. c must stay declared before ctx, because ctx
// is initialised through it. ctx can be null when the allocation fails, so users test it first;
// freeing null is allowed.
struct CipherCtx {
  const Libcrypto& c;
  EVP_CIPHER_CTX* ctx = c.cipher_ctx_new();
  ~CipherCtx() { c.cipher_ctx_free(ctx); }
};

const unsigned char* Bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

// The one-shot digest of data under the algorithm md gives.
template <class D>
D Digest(std::string_view data, const EVP_MD* (*md)()) {
  // D must have room for the whole digest of md, since OpenSSL writes that many bytes whatever the
  // array holds: 32 for SHA-256, 16 for MD5. The length it reports in len is therefore not needed.
  D out{};
  unsigned len = 0;
  Lib().evp_digest(data.data(), data.size(), out.data(), &len, md(), nullptr);
  return out;
}

}  // namespace

Sha256Digest Sha256(std::string_view data) { return Digest<Sha256Digest>(data, Lib().evp_sha256); }

Md5Digest Md5(std::string_view data) { return Digest<Md5Digest>(data, Lib().evp_md5); }

std::string Hex(std::span<const uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // High half first: 0xe3 gives 'e' from 0xe3 >> 4 = 14, then '3' from 0xe3 & 0x0f = 3.
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

// The context is stored as void* so that the header needs no OpenSSL types. The stream owns it
// until the destructor, which is why copying is deleted.
Sha256Stream::Sha256Stream() {
  const Libcrypto& c = Lib();
  auto* md = c.md_ctx_new();
  c.digest_init(md, c.evp_sha256(), nullptr);
  ctx_ = md;
}

Sha256Stream::~Sha256Stream() { Lib().md_ctx_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256Stream::Update(std::string_view piece) {
  Lib().digest_update(static_cast<EVP_MD_CTX*>(ctx_), piece.data(), piece.size());
}

// Finalising closes the running hash, and nothing here starts it again: no Update may follow, and
// further data needs a new stream.
Sha256Digest Sha256Stream::Finish() {
  Sha256Digest out{};
  unsigned len = 0;
  Lib().digest_final(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len);
  return out;
}

Status RandomBytes(std::span<uint8_t> out) {
  auto lib = Loaded();
  if (!lib) return Fail(lib.error());
  const Libcrypto& c = **lib;
  // RAND_bytes returns 1 on success alone; 0 and -1 both mean that out must not be used.
  if (c.rand_bytes(out.data(), static_cast<int>(out.size())) == 1) return Ok();
  // Takes the oldest entry off this thread's OpenSSL error queue; 0 means the queue was empty.
  const unsigned long code = c.err_get_error();
  if (code == 0) return Fail(NewError("random source failed"));
  char buf[256];
  c.err_error_string_n(code, buf, sizeof buf);
  return Fail(NewError(buf));
}

bool SealAes256Gcm(std::span<const uint8_t, kAesKeySize> key, std::span<const uint8_t, kGcmNonceSize> nonce,
                   std::string_view aad, std::string_view plain, uint8_t* out, std::span<uint8_t, kGcmTagSize> tag) {
  auto lib = Loaded();
  if (!lib) return false;
  CipherCtx x{**lib};
  const Libcrypto& c = x.c;
  int len = 0;
  // The order is fixed by OpenSSL: the cipher is chosen first without a key, then the nonce length
  // is set, and then key and nonce are given. The additional data goes in with a null output,
  // before the text. The tag can be read only after encrypt_final, which adds no bytes in GCM: 13
  // bytes of plain text leave len at 13, and the final call at out + 13 writes nothing.
  return x.ctx != nullptr && c.encrypt_init(x.ctx, c.aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         c.cipher_ctx_ctrl(x.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
         c.encrypt_init(x.ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         c.encrypt_update(x.ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
         c.encrypt_update(x.ctx, out, &len, Bytes(plain), static_cast<int>(plain.size())) == 1 &&
         c.encrypt_final(x.ctx, out + len, &len) == 1 &&
         c.cipher_ctx_ctrl(x.ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1;
}

bool OpenAes256Gcm(std::span<const uint8_t, kAesKeySize> key, std::span<const uint8_t, kGcmNonceSize> nonce,
                   std::string_view aad, std::string_view ciphertext, std::span<const uint8_t, kGcmTagSize> tag,
                   uint8_t* out) {
  auto lib = Loaded();
  if (!lib) return false;
  CipherCtx x{**lib};
  const Libcrypto& c = x.c;
  // OpenSSL takes the expected tag through a non-const pointer.
  std::array<uint8_t, kGcmTagSize> expected{};
  std::copy(tag.begin(), tag.end(), expected.begin());
  int len = 0;
  // Follows the same order as sealing, with the expected tag set before decrypt_final compares it.
  // decrypt_update has written the text to out by then, so out may be used only when the result is
  // true.
  return x.ctx != nullptr && c.decrypt_init(x.ctx, c.aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
         c.cipher_ctx_ctrl(x.ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kGcmNonceSize), nullptr) == 1 &&
         c.decrypt_init(x.ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
         c.decrypt_update(x.ctx, nullptr, &len, Bytes(aad), static_cast<int>(aad.size())) == 1 &&
         c.decrypt_update(x.ctx, out, &len, Bytes(ciphertext), static_cast<int>(ciphertext.size())) == 1 &&
         c.cipher_ctx_ctrl(x.ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), expected.data()) == 1 &&
         c.decrypt_final(x.ctx, out + len, &len) == 1;
}

void Cleanse(void* p, size_t n) { explicit_bzero(p, n); }

}  // namespace glowdeck::crypto
