// libcurl, loaded at its first use. Linking it maps some thirty libraries (TLS,
// Kerberos, LDAP, SSH, HTTP/2 ...) into every process, about 6.5 MB of
// resident memory before any request; the serving daemon makes no HTTPS request
// for hours or ever (the in-process relay), so it should not carry them. These
// definitions stand in for the few libcurl entry points the HTTPS client calls:
// the first call opens libcurl.so.4 and resolves them; when that fails, the
// constructors return null and the initialiser an error, which the client
// already reports as a failed request.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>
#include <mutex>

namespace {

struct Curl {
  bool ok = false;
  decltype(&::curl_global_init) global_init = nullptr;
  decltype(&::curl_easy_init) easy_init = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  decltype(&::curl_easy_perform) easy_perform = nullptr;
  decltype(&::curl_easy_cleanup) easy_cleanup = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  decltype(&::curl_slist_append) slist_append = nullptr;
  decltype(&::curl_slist_free_all) slist_free_all = nullptr;
  decltype(&::curl_url) url = nullptr;
  decltype(&::curl_url_cleanup) url_cleanup = nullptr;
  decltype(&::curl_url_set) url_set = nullptr;
  decltype(&::curl_url_get) url_get = nullptr;
  decltype(&::curl_free) free = nullptr;
};

template <class F>
bool resolve(void* lib, const char* name, F& out) {
  out = reinterpret_cast<F>(::dlsym(lib, name));
  return out != nullptr;
}

const Curl& curl() {
  static Curl c;
  static std::once_flag once;
  std::call_once(once, [] {
    // Never closed: handles and callbacks of the library may live until exit.
    void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return;
    c.ok = resolve(lib, "curl_global_init", c.global_init) && resolve(lib, "curl_easy_init", c.easy_init) &&
           resolve(lib, "curl_easy_setopt", c.easy_setopt) && resolve(lib, "curl_easy_perform", c.easy_perform) &&
           resolve(lib, "curl_easy_cleanup", c.easy_cleanup) && resolve(lib, "curl_easy_getinfo", c.easy_getinfo) &&
           resolve(lib, "curl_slist_append", c.slist_append) &&
           resolve(lib, "curl_slist_free_all", c.slist_free_all) && resolve(lib, "curl_url", c.url) &&
           resolve(lib, "curl_url_cleanup", c.url_cleanup) && resolve(lib, "curl_url_set", c.url_set) &&
           resolve(lib, "curl_url_get", c.url_get) && resolve(lib, "curl_free", c.free);
  });
  return c;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  const auto& c = curl();
  return c.ok ? c.global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init(void) {
  const auto& c = curl();
  return c.ok ? c.easy_init() : nullptr;
}

// The option number tells the type of the one argument that follows.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  const auto& c = curl();
  if (!c.ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = c.easy_setopt(handle, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = c.easy_setopt(handle, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = c.easy_setopt(handle, option, va_arg(ap, curl_off_t));
  } else {
    rc = c.easy_setopt(handle, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* handle) {
  const auto& c = curl();
  return c.ok ? c.easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  const auto& c = curl();
  if (c.ok) c.easy_cleanup(handle);
}

// Every CURLINFO takes one pointer.
CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  const auto& c = curl();
  if (!c.ok) return CURLE_FAILED_INIT;
  va_list ap;
  va_start(ap, info);
  void* out = va_arg(ap, void*);
  va_end(ap);
  return c.easy_getinfo(handle, info, out);
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* data) {
  const auto& c = curl();
  return c.ok ? c.slist_append(list, data) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  const auto& c = curl();
  if (c.ok) c.slist_free_all(list);
}

CURLU* curl_url(void) {
  const auto& c = curl();
  return c.ok ? c.url() : nullptr;
}

void curl_url_cleanup(CURLU* handle) {
  const auto& c = curl();
  if (c.ok) c.url_cleanup(handle);
}

CURLUcode curl_url_set(CURLU* handle, CURLUPart what, const char* part, unsigned int flags) {
  const auto& c = curl();
  return c.ok ? c.url_set(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

CURLUcode curl_url_get(CURLU* handle, CURLUPart what, char** part, unsigned int flags) {
  const auto& c = curl();
  return c.ok ? c.url_get(handle, what, part, flags) : CURLUE_OUT_OF_MEMORY;
}

void curl_free(void* p) {
  const auto& c = curl();
  if (c.ok) c.free(p);
}

}  // extern "C"
