#include "tests/support/env.h"

#include <cstdlib>

namespace zrv::test {
namespace {

// Sets `name` to `value`, or removes it. Windows: _putenv_s keeps the C run-time's copy and the
// process environment (what children get) alike; an empty value removes the variable.
void Put(const std::string& name, const std::string& value, bool remove) {
#ifdef _WIN32
  _putenv_s(name.c_str(), remove ? "" : value.c_str());
#else
  if (remove) {
    unsetenv(name.c_str());
  } else {
    setenv(name.c_str(), value.c_str(), 1);
  }
#endif
}

}  // namespace

void SetEnv(const std::string& name, const std::string& value) { Put(name, value, value.empty()); }

std::string GetEnv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "";
}

TScopedEnv::TScopedEnv(std::string name, const std::string& value, bool unset)
    : name_(std::move(name)) {
  const char* old = std::getenv(name_.c_str());
  hadValue_ = old != nullptr;
  if (hadValue_) oldValue_ = old;
  Put(name_, value, unset);
}

TScopedEnv::~TScopedEnv() { Put(name_, oldValue_, !hadValue_); }

}  // namespace zrv::test
