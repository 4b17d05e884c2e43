/*
 * Opens libcurl at run time and fills a table of its entry points, so callers reach curl through
 * function pointers rather than link-time symbols. Load opens, binds and globally initialises, in
 * that order. Curl runs it on first use and hands out the stored outcome, so a caller gets the
 * table only after all three steps succeeded.
 */
#include "httpclient/curl_library.hpp"

#include "base/shared_library.hpp"

namespace glowdeck::httpclient {
namespace {

// The soname of libcurl's ABI, stable since 2006.
constexpr const char* kCurlSoname = "libcurl.so.4";

Result<const CurlLibrary*> Load() {
  static CurlLibrary lib;
  auto opened = OpenSharedLibrary(kCurlSoname, "http client: load libcurl");
  if (!opened) return Fail(opened.error());
  void* h = *opened;
  auto Bind = [h](const char* name, auto& slot) { return BindSymbol(h, name, slot); };
  // The chain stops at the first symbol that fails to bind, and one failure refuses the whole
  // library.
  const bool bound = Bind("curl_global_init", lib.global_init) && Bind("curl_easy_init", lib.easy_init) &&
                     Bind("curl_easy_cleanup", lib.easy_cleanup) && Bind("curl_easy_reset", lib.easy_reset) &&
                     Bind("curl_easy_setopt", lib.easy_setopt) &&
                     Bind("curl_easy_getinfo", lib.easy_getinfo) &&
                     Bind("curl_easy_strerror", lib.easy_strerror) &&
                     Bind("curl_multi_init", lib.multi_init) && Bind("curl_multi_cleanup", lib.multi_cleanup) &&
                     Bind("curl_multi_setopt", lib.multi_setopt) &&
                     Bind("curl_multi_add_handle", lib.multi_add_handle) &&
                     Bind("curl_multi_remove_handle", lib.multi_remove_handle) &&
                     Bind("curl_multi_perform", lib.multi_perform) &&
                     Bind("curl_multi_poll", lib.multi_poll) && Bind("curl_multi_wakeup", lib.multi_wakeup) &&
                     Bind("curl_multi_info_read", lib.multi_info_read) &&
                     Bind("curl_multi_strerror", lib.multi_strerror) &&
                     Bind("curl_slist_append", lib.slist_append) &&
                     Bind("curl_slist_free_all", lib.slist_free_all);
  if (!bound) return Fail(Errorf("http client: load libcurl: {}", dlerror()));
  if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Fail(Errorf("http client: start libcurl: {}", lib.easy_strerror(rc)));
  }
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> Curl() {
  // C++ runs this initialiser once even when threads race here; the others wait, so none sees a
  // half-filled table.
  static const Result<const CurlLibrary*> loaded = Load();
  return loaded;
}

}  // namespace glowdeck::httpclient
