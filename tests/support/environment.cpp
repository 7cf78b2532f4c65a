#include "tests/support/environment.h"

#include <cstdlib>

namespace kestra::test {

void SetTestVariable(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  setenv(name.c_str(), value.c_str(), 1);
#endif
}

void UnsetTestVariable(const std::string& name) {
#ifdef _WIN32
  _putenv_s(name.c_str(), "");  // an empty value removes the variable there
#else
  unsetenv(name.c_str());
#endif
}

}  // namespace kestra::test
