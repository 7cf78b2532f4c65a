// Texts and paths handed to the wide (W) functions. Every text of the system
// is GBK; it is converted with code page 936 explicitly, never with the
// process's ANSI code page, so a GBK name means the same file on a Windows
// set to code page 1252 as on one set to 936.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform::win {

inline constexpr unsigned kGbkCodePage = 936;
// Paths of this many UTF-16 units or more go through the "\\?\" form, which
// lifts the system's MAX_PATH limit of 260.
inline constexpr std::size_t kLongPathUnits = 248;

std::wstring Wide(std::string_view gbk);
std::string Narrow(std::wstring_view wide);
std::wstring WideFromUtf8(std::string_view utf8);
std::string Utf8(std::wstring_view wide);

// The path as the wide functions take it: separators made "\\" and doubled
// ones collapsed (GBK trail bytes left alone), converted from GBK, made
// absolute and given the "\\?\" (or "\\?\UNC\") form when it is long.
std::wstring WidePath(std::string_view path);
// The conversion's last step on an absolute wide path (tests look at it).
std::wstring LongPathForm(std::wstring_view absolute);

// The text of a system error code (FormatMessage), in English where the
// system has it.
std::string ErrorText(unsigned long code);

// Quotes argv the way the C runtime's command-line parser splits it again.
std::wstring CommandLine(const std::vector<std::string>& argv);

// Hands the process handle of a child started outside process::Start to the
// table of children, so that IsAlive, Wait and Kill work on it alike.
void AdoptChild(int pid, void* process_handle);

}  // namespace platform::win
