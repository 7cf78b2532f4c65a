#include "platform/private_file.h"

#include <windows.h>
#include <sddl.h>

#include "platform/win/wide.h"

namespace platform::fs {

bool WriteNewPrivateFile(std::string_view path, std::string_view data) {
  // Owner only: a protected DACL that grants the file's owner everything and
  // nobody else anything (inherited grants of the folder are cut off).
  SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, FALSE};
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                            &attributes.lpSecurityDescriptor, nullptr))
    return false;
  HANDLE h = CreateFileW(win::WidePath(path).c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  LocalFree(attributes.lpSecurityDescriptor);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < data.size();) {
    DWORD n = 0;
    const DWORD ask = data.size() - done > 0x40000000u ? 0x40000000u : static_cast<DWORD>(data.size() - done);
    ok = WriteFile(h, data.data() + done, ask, &n, nullptr) != 0 && n > 0;
    done += n;
  }
  ok = FlushFileBuffers(h) != 0 && ok;
  CloseHandle(h);
  return ok;
}

// Who may read a file is a matter of its access list here, which this layer
// does not judge: the caller is told, rather than given a secret unchecked.
PrivateReadError ReadPrivateFile(std::string_view, std::size_t, std::string& out) {
  out.clear();
  return PrivateReadError::kUnsupported;
}

}  // namespace platform::fs
