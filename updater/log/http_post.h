// One HTML-form POST to the client-log collection server, over the
// platform's HTTP library (libcurl on Linux, WinHTTP on Windows).
#pragma once

#include <string>

namespace kestra::log {

// The collection server is not trusted to answer: a hung request must not keep
// the worker (and its library state) alive for ever.
inline constexpr long kPostConnectTimeoutSeconds = 10;
inline constexpr long kPostTransferTimeoutSeconds = 30;
inline constexpr std::size_t kPostMaxResponseBytes = 64 * 1024;

// The library's process-wide set-up; not thread-safe, so it is called once
// at start-up before any worker posts.
void SetUpHttpPost();

// Sends body to url (plain http only) as application/x-www-form-urlencoded;
// true when the server answered 200. The answer's body is read up to
// kPostMaxResponseBytes and dropped.
bool HttpPost(const std::string& url, const std::string& body);

}  // namespace kestra::log
