// One agent per logon session. Backends: instance_guard_win.cpp (Win32) and
// instance_guard_posix.cpp (Linux). Library code: nothing here writes trace lines.
#pragma once

#include <memory>
#include <string>

#include "platform/base/failure.h"

namespace zrv::os {

// Per-logon-session single-instance guard. Windows: a 32-byte read-only paging-file mapping
// named `name`. Linux, per session key: an flock on "<dir>/<name>-<key>.lock", where <dir> is
// $XDG_RUNTIME_DIR when that directory is ours alone (0700), else "/tmp/<name>-<uid>", made 0700
// and used only when it is a real directory of ours alone; without either the guard holds
// nothing (the agent runs unguarded). Another account can never make the guard report a second
// instance.
// Owner: whoever holds the unique_ptr; the guard is released when it is destroyed.
class TInstanceGuard {
 public:
  virtual ~TInstanceGuard() = default;
  // Creates the guard. Fails with AlreadyExists when another holder of the same name exists in
  // this session. Any other failure counts as the first instance: the guard returned may then
  // hold nothing.
  static TResult<std::unique_ptr<TInstanceGuard>> Create(const std::string& name);
};

}  // namespace zrv::os
