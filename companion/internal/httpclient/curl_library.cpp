#include "httpclient/curl_library.hpp"

#include <dlfcn.h>

namespace glowdeck::httpclient {
namespace {

// The soname of libcurl's ABI, stable since 2006.
constexpr const char* kCurlSoname = "libcurl.so.4";

template <class F>
bool Bind(void* handle, const char* name, F& slot) {
  slot = reinterpret_cast<F>(dlsym(handle, name));
  return slot != nullptr;
}

Result<const CurlLibrary*> Load() {
  static CurlLibrary lib;
  void* h = dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) return Fail(Errorf("http client: load libcurl: {}", dlerror()));
  const bool bound = Bind(h, "curl_global_init", lib.global_init) && Bind(h, "curl_easy_init", lib.easy_init) &&
                     Bind(h, "curl_easy_cleanup", lib.easy_cleanup) &&
                     Bind(h, "curl_easy_setopt", lib.easy_setopt) &&
                     Bind(h, "curl_easy_getinfo", lib.easy_getinfo) &&
                     Bind(h, "curl_easy_strerror", lib.easy_strerror) &&
                     Bind(h, "curl_multi_init", lib.multi_init) && Bind(h, "curl_multi_cleanup", lib.multi_cleanup) &&
                     Bind(h, "curl_multi_add_handle", lib.multi_add_handle) &&
                     Bind(h, "curl_multi_remove_handle", lib.multi_remove_handle) &&
                     Bind(h, "curl_multi_perform", lib.multi_perform) &&
                     Bind(h, "curl_multi_poll", lib.multi_poll) && Bind(h, "curl_multi_wakeup", lib.multi_wakeup) &&
                     Bind(h, "curl_multi_info_read", lib.multi_info_read) &&
                     Bind(h, "curl_multi_strerror", lib.multi_strerror) &&
                     Bind(h, "curl_slist_append", lib.slist_append) &&
                     Bind(h, "curl_slist_free_all", lib.slist_free_all);
  if (!bound) return Fail(Errorf("http client: load libcurl: {}", dlerror()));
  if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(Errorf("http client: start libcurl: {}", lib.easy_strerror(rc)));
  }
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> Curl() {
  static const Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace glowdeck::httpclient
