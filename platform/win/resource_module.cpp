/*
 * Looks up a resource of the given type and numeric id in the program's own module and hands its
 * bytes to Register under the given name. It returns false when the resource is missing or cannot
 * be locked.
 */
#include <windows.h>

#include "platform/resource.h"
#include "platform/win/wide.h"

namespace platform::resource {

bool RegisterProgramResource(std::string_view type, int id, std::string_view name) {
  const std::wstring type_name = win::Wide(type);
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), type_name.c_str());
  if (found == nullptr) return false;
  HGLOBAL loaded = LoadResource(nullptr, found);
  const DWORD size = SizeofResource(nullptr, found);
  // A resource stays mapped for the life of the program.
  const auto* bytes = loaded != nullptr ? static_cast<const unsigned char*>(LockResource(loaded)) : nullptr;
  if (bytes == nullptr) return false;
  Register(type, id, name, bytes, bytes + size);
  return true;
}

}  // namespace platform::resource
