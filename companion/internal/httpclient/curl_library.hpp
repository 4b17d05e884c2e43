// libcurl, opened on the first exchange instead of at program start. Its
// dependencies (TLS, HTTP/2, LDAP, Kerberos, SSH, IDN...) are some thirty
// shared libraries; linked directly, every run of the program would load
// them, including commands that never make a request.
#pragma once

#include <curl/curl.h>

#include "base/error.hpp"

namespace glowdeck::httpclient {

// The libcurl entry points the round trip uses.
struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_setopt) multi_setopt;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_wakeup) multi_wakeup;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// Loads and globally initialises libcurl once per process; it stays loaded.
// Every later call returns the same table, or the same load failure.
Result<const CurlLibrary*> Curl();

}  // namespace glowdeck::httpclient
