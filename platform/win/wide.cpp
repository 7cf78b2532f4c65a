/*
 * Converts GBK or UTF-8 text to and from UTF-16 and builds paths, command lines and error texts
 * from it. ToWide and FromWide size the output with a first call and fill it with a second.
 * WidePath cleans separators and sends long paths through GetFullPathNameW and LongPathForm.
 */
#include "platform/win/wide.h"

#include <windows.h>

#include "platform/charset.h"

namespace platform::win {
namespace {

std::wstring ToWide(unsigned code_page, std::string_view text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  // A failed conversion gives n of 0 and so an empty result.
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string FromWide(unsigned code_page, std::wstring_view text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                        nullptr);
  return out;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring Wide(std::string_view gbk) { return ToWide(kGbkCodePage, gbk); }
std::string Narrow(std::wstring_view wide) { return FromWide(kGbkCodePage, wide); }
std::wstring WideFromUtf8(std::string_view utf8) { return ToWide(CP_UTF8, utf8); }
std::string Utf8(std::wstring_view wide) { return FromWide(CP_UTF8, wide); }

std::wstring LongPathForm(std::wstring_view absolute) {
  if (absolute.size() < kLongPathUnits || absolute.starts_with(L"\\\\?\\")) return std::wstring(absolute);
  // Once long enough, \\server\share\x becomes \\?\UNC\server\share\x, and C:\x becomes \\?\C:\x.
  if (absolute.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + std::wstring(absolute.substr(2));
  return L"\\\\?\\" + std::wstring(absolute);
}

std::wstring WidePath(std::string_view path) {
  // The separators are found in the wide text, where a GBK trail byte 0x5C
  // has become part of its character.
  const std::wstring wide = Wide(path);
  if (wide.starts_with(L"\\\\?\\")) return wide;
  std::wstring clean;
  clean.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const wchar_t c = IsSeparator(wide[i]) ? L'\\' : wide[i];
    // A leading pair names a UNC server and stays.
    if (c == L'\\' && !clean.empty() && clean.back() == L'\\' && !(i == 1 && IsSeparator(wide[0]))) continue;
    clean.push_back(c);
  }
  // Short paths stay as given, possibly relative; long ones are made absolute against the current
  // directory.
  if (clean.size() < kLongPathUnits) return clean;
  const DWORD n = GetFullPathNameW(clean.c_str(), 0, nullptr, nullptr);
  if (n == 0) return clean;
  std::wstring full(n, L'\0');
  const DWORD written = GetFullPathNameW(clean.c_str(), n, full.data(), nullptr);
  // n counts the terminating null but written does not, so the resize drops the null.
  full.resize(written);
  return LongPathForm(full);
}

std::string ErrorText(unsigned long code) {
  wchar_t* text = nullptr;
  const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                     FORMAT_MESSAGE_IGNORE_INSERTS,
                                 nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                                 reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 && text != nullptr ? std::wstring(text, n) : std::wstring();
  if (text != nullptr) LocalFree(text);
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
    message.pop_back();
  // Without English text the result is "system error " followed by the decimal code. A found
  // message is returned as UTF-8, not GBK.
  if (message.empty()) return "system error " + std::to_string(code);
  return Utf8(message);
}

std::wstring CommandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (const std::string& arg : argv) {
    if (!line.empty()) line.push_back(L' ');
    const std::wstring w = Wide(arg);
    // A non-empty argument with no space, tab or quote goes in bare, with its backslashes literal.
    // An empty argument becomes "".
    if (!w.empty() && w.find_first_of(L" \t\"") == std::wstring::npos) {
      line += w;
      continue;
    }
    line.push_back(L'"');
    std::size_t backslashes = 0;
    for (wchar_t c : w) {
      if (c == L'\\') {
        ++backslashes;
        continue;
      }
      // Backslashes before an inner quote are doubled, plus one more to escape it: a\"b becomes
      // "a\\\"b". Other backslashes stay as they are.
      if (c == L'"') line.append(backslashes * 2 + 1, L'\\');
      else line.append(backslashes, L'\\');
      backslashes = 0;
      line.push_back(c);
    }
    line.append(backslashes * 2, L'\\');
    line.push_back(L'"');
  }
  return line;
}

}  // namespace platform::win
