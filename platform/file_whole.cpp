// The loops over File's Read and Write that are the same on every system.
#include "platform/fs.h"

namespace platform::fs {

bool File::WriteAll(std::string_view data) {
  std::size_t done = 0;
  while (done < data.size()) {
    auto n = Write(data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool File::ReadExact(void* buffer, std::size_t size) {
  auto* p = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    auto n = Read(p + done, size - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace platform::fs
