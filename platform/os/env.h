// The process's environment, read and changed under one lock. The C library's getenv is not safe
// against a setenv or putenv on another thread (the variable table may be moved under the
// reader), so every read of the program and every change the program, its tests, benchmarks and
// fuzz targets make goes through here (tests/docs/check_env.sh holds the sources to that). A
// test's own reads on its main thread, where its changes are made, may call getenv.
#pragma once

#include <optional>
#include <string>

namespace zrv::os {

// The value of `name`; nullopt when it is not set.
std::optional<std::string> EnvValue(const char* name);
// The value of `name`; empty when it is unset or set empty.
std::string EnvText(const char* name);
// Sets `name` to `value`, or removes it when `value` is nullopt. Windows cannot hold an empty
// value: there an empty `value` removes the variable. Returns false when the change was refused
// (an invalid name, no memory).
bool SetEnvValue(const std::string& name, const std::optional<std::string>& value);

}  // namespace zrv::os
