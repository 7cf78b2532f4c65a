/*
 * Sends one HTTP POST with WinHTTP and returns the status, or 0 on any failure. Session,
 * connection and request are opened in turn, and each is held by a Handle so every exit closes it.
 * Only plain http is accepted, and no proxy is used.
 */
#include "platform/system_http.h"

#include <windows.h>
#include <winhttp.h>

namespace platform::system_http {
namespace {

// A URL and a header name are ASCII; anything else fails the crack below.
std::wstring WidenAscii(std::string_view text) {
  std::wstring out;
  // Each non-ASCII byte becomes one '?' instead of being decoded.
  for (char c : text) out.push_back(static_cast<unsigned char>(c) < 0x80 ? c : L'?');
  return out;
}

// Closes its handle on destruction. Because locals are destroyed in reverse order, the request
// closes before its connection, and the connection before the session.
struct Handle {
  HINTERNET h = nullptr;
  ~Handle() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
};

}  // namespace

int Post(std::string_view url, std::string_view content_type, const std::string& body, const PostLimits& limits) {
  const std::wstring wide_url = WidenAscii(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  wchar_t host[256] = {}, path[2048] = {};
  parts.lpszHostName = host;
  parts.dwHostNameLength = static_cast<DWORD>(std::size(host));
  parts.lpszUrlPath = path;
  parts.dwUrlPathLength = static_cast<DWORD>(std::size(path));
  if (!WinHttpCrackUrl(wide_url.c_str(), 0, 0, &parts) || parts.nScheme != INTERNET_SCHEME_HTTP) return 0;

  Handle session{WinHttpOpen(L"kestra", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0)};
  if (session.h == nullptr) return 0;
  // Seconds become milliseconds, so 10 gives 10000. Name resolution and connecting use the connect
  // limit; sending and receiving use the transfer limit.
  const int connect_ms = static_cast<int>(limits.connect_timeout_seconds * 1000);
  const int transfer_ms = static_cast<int>(limits.transfer_timeout_seconds * 1000);
  WinHttpSetTimeouts(session.h, connect_ms, connect_ms, transfer_ms, transfer_ms);
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  // Redirects are not followed, so a 3xx status comes back as it is.
  WinHttpSetOption(session.h, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  Handle connection{WinHttpConnect(session.h, host, parts.nPort, 0)};
  if (connection.h == nullptr) return 0;
  Handle request{WinHttpOpenRequest(connection.h, L"POST", path[0] != 0 ? path : L"/", nullptr, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES, 0)};
  if (request.h == nullptr) return 0;
  const std::wstring header = L"Content-Type: " + WidenAscii(content_type);
  // A header length of -1 means the text ends at its null. The whole body is sent with the request
  // and is also given as the total length.
  if (!WinHttpSendRequest(request.h, header.c_str(), static_cast<DWORD>(-1L), const_cast<char*>(body.data()),
                          static_cast<DWORD>(body.size()), static_cast<DWORD>(body.size()), 0) ||
      !WinHttpReceiveResponse(request.h, nullptr))
    return 0;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(request.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                           WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX))
    return 0;
  // The answer is read (up to the bound) so the connection ends cleanly.
  std::size_t read_total = 0;
  char buffer[4096];
  for (;;) {
    DWORD got = 0;
    if (!WinHttpReadData(request.h, buffer, sizeof buffer, &got) || got == 0) break;
    read_total += got;
    // The body is discarded. Reading stops at its end, on a read error, or once the total reaches
    // max_response_bytes, and the status is returned in all three cases.
    if (read_total >= limits.max_response_bytes) break;
  }
  return static_cast<int>(status);
}

}  // namespace platform::system_http
