// Marks a function that takes a printf format and its arguments, so that the
// compiler checks every call. The Windows build formats with the C99 printf
// of mingw-w64 (__USE_MINGW_ANSI_STDIO, "%zu" and "%lld" included), whose
// checks GCC calls gnu_printf there; plain "printf" would mean Microsoft's.
#pragma once

#ifdef _WIN32
#define KESTRA_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define KESTRA_PRINTF_FORMAT(format_index, first_argument) \
  __attribute__((format(printf, format_index, first_argument)))
#endif
