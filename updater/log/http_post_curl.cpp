/*
 * Sends the client log's POST through libcurl's easy interface. SetUpHttpPost runs the global
 * init, and each HttpPost builds a fresh handle, sends the form body, keeps at most
 * kPostMaxResponseBytes of the answer through AppendResponse, and reports whether the status was
 * 200.
 */
#include "updater/log/http_post.h"

#include <curl/curl.h>

#include <algorithm>

namespace kestra::log {
namespace {

// Returns the full n even when bytes past the cap are dropped, because libcurl treats any other
// return as a write error and aborts the transfer. The answer is cut short instead of failing the
// request.
std::size_t AppendResponse(char* data, std::size_t size, std::size_t count, void* user) {
  auto* response = static_cast<std::string*>(user);
  std::size_t n = size * count;
  if (response->size() < kPostMaxResponseBytes)
    response->append(data, std::min(n, kPostMaxResponseBytes - response->size()));
  return n;
}

}  // namespace

void SetUpHttpPost() { curl_global_init(CURL_GLOBAL_ALL); }

bool HttpPost(const std::string& url, const std::string& body) {
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  std::string response;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendResponse);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kPostConnectTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, kPostTransferTimeoutSeconds);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
  bool ok = false;
  if (curl_easy_perform(curl) == CURLE_OK) {
    long code = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
    ok = code == 200;
  }
  curl_easy_cleanup(curl);
  return ok;
}

}  // namespace kestra::log
