// Programs as the system the tests run on knows them: the first bytes a
// program starts with, and the system's error codes for starting or writing
// one (errno on Linux, GetLastError on Windows: the code the updater shows).
#pragma once

#include <cerrno>
#include <string_view>

namespace kestra::dlctl::test {

#ifdef _WIN32
inline constexpr std::string_view kProgramMagic = "MZ";  // a PE program's DOS header
inline constexpr int kNoSuchProgramError = 2;            // ERROR_FILE_NOT_FOUND
inline constexpr int kNotAProgramError = 193;            // ERROR_BAD_EXE_FORMAT
inline constexpr int kRunningProgramError = 32;          // ERROR_SHARING_VIOLATION
#else
inline constexpr std::string_view kProgramMagic = "\x7f" "ELF";
inline constexpr int kNoSuchProgramError = ENOENT;
inline constexpr int kNotAProgramError = EACCES;  // exec of a file without the execute bit
inline constexpr int kRunningProgramError = ETXTBSY;
#endif

}  // namespace kestra::dlctl::test
