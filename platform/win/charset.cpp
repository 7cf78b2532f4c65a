#include "platform/charset.h"

#include <windows.h>

#include "platform/win/wide.h"

namespace platform::charset {
namespace {

// Code page 936 decodes a byte that makes no character to U+003F or to a
// private-use character depending on the system; every text here is decoded
// character by character so that a bad byte becomes U+FFFD and the next
// character survives, as the other system's decoder does.
std::wstring DecodeGbk(std::string_view gbk) {
  std::wstring out;
  out.reserve(gbk.size());
  for (std::size_t i = 0; i < gbk.size();) {
    const unsigned char c = static_cast<unsigned char>(gbk[i]);
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    wchar_t w = 0;
    if (IsGbkLeadByte(c) && i + 1 < gbk.size() &&
        MultiByteToWideChar(win::kGbkCodePage, MB_ERR_INVALID_CHARS, gbk.data() + i, 2, &w, 1) == 1) {
      out.push_back(w);
      i += 2;
      continue;
    }
    // 0x80 is the euro sign in code page 936.
    if (c == 0x80) {
      out.push_back(0x20AC);
    } else {
      out.push_back(0xFFFD);
    }
    ++i;
  }
  return out;
}

// "?" for what GBK cannot hold.
std::string EncodeGbk(std::wstring_view wide) {
  std::string out;
  out.reserve(wide.size() * 2);
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = wide[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      continue;
    }
    if (c >= 0xD800 && c <= 0xDFFF) {  // a surrogate pair: outside GBK
      if (c <= 0xDBFF && i + 1 < wide.size() && wide[i + 1] >= 0xDC00 && wide[i + 1] <= 0xDFFF) ++i;
      out.push_back('?');
      continue;
    }
    char bytes[4];
    BOOL lossy = FALSE;
    const int n = WideCharToMultiByte(win::kGbkCodePage, WC_NO_BEST_FIT_CHARS, &c, 1, bytes, sizeof bytes,
                                      nullptr, &lossy);
    if (n <= 0 || lossy) {
      out.push_back('?');
    } else {
      out.append(bytes, static_cast<std::size_t>(n));
    }
  }
  return out;
}

std::wstring DecodeUtf16Le(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size() / 2 + 1);
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
    out.push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                       (static_cast<unsigned char>(bytes[i + 1]) << 8)));
  if (bytes.size() % 2 != 0) out.push_back(L'?');
  return out;
}

}  // namespace

std::string GbkToUtf8(std::string_view gbk) { return win::Utf8(DecodeGbk(gbk)); }

std::string Utf8ToGbk(std::string_view utf8) { return EncodeGbk(win::WideFromUtf8(utf8)); }

std::string Utf16LeToGbk(std::string_view utf16) { return EncodeGbk(DecodeUtf16Le(utf16)); }

std::string GbkToUtf16Le(std::string_view gbk) {
  const std::wstring wide = DecodeGbk(gbk);
  std::string out;
  out.reserve(wide.size() * 2);
  for (wchar_t c : wide) {
    const wchar_t unit = c == 0xFFFD ? L'?' : c;
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>((unit >> 8) & 0xFF));
  }
  return out;
}

}  // namespace platform::charset
