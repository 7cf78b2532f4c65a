// Sets and removes variables of the test's own environment, on every system.
#pragma once

#include <string>

namespace kestra::test {

void SetTestVariable(const std::string& name, const std::string& value);
void UnsetTestVariable(const std::string& name);

}  // namespace kestra::test
