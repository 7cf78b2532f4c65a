// A decimal number within [low, high], written with digits only (at most
// nine of them), as the tracker's options and store URLs take them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestra::tracker {

inline std::optional<std::uint64_t> ParseDecimal(std::string_view value, std::uint64_t low, std::uint64_t high) {
  if (value.empty() || value.size() > 9) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (n < low || n > high) return std::nullopt;
  return n;
}

}  // namespace kestra::tracker
