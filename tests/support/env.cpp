#include "tests/support/env.h"

#include "platform/os/env.h"

namespace zrv::test {
namespace {

// Sets `name` to `value`, or removes it, under the lock the program's own reads take.
void Put(const std::string& name, const std::string& value, bool remove) {
  os::SetEnvValue(name, remove ? std::nullopt : std::optional<std::string>(value));
}

}  // namespace

void SetEnv(const std::string& name, const std::string& value) { Put(name, value, value.empty()); }

std::string GetEnv(const std::string& name) { return os::EnvText(name.c_str()); }

TScopedEnv::TScopedEnv(std::string name, const std::string& value, bool unset)
    : name_(std::move(name)) {
  const std::optional<std::string> old = os::EnvValue(name_.c_str());
  hadValue_ = old.has_value();
  if (hadValue_) oldValue_ = *old;
  Put(name_, value, unset);
}

TScopedEnv::~TScopedEnv() { Put(name_, oldValue_, !hadValue_); }

}  // namespace zrv::test
