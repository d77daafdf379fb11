// The environment of the test or benchmark process: what the programs it starts inherit. Changed
// only through here (or platform/os/env.h): under the lock the program's own reads take, so a
// change on the main thread never races a pipe's listener or a launcher reading a variable.
#pragma once

#include <string>

namespace zrv::test {

// Sets (or, with an empty value, removes) an environment variable of this process.
void SetEnv(const std::string& name, const std::string& value);
// The value of an environment variable; empty when it is not set.
std::string GetEnv(const std::string& name);

// Sets (or, with `unset`, removes) an environment variable for this scope; the destructor puts
// back what was there before (or removes it again). Windows cannot hold an empty value: there an
// empty `value` removes the variable as `unset` does.
class TScopedEnv {
 public:
  TScopedEnv(std::string name, const std::string& value, bool unset = false);
  ~TScopedEnv();
  TScopedEnv(const TScopedEnv&) = delete;
  TScopedEnv& operator=(const TScopedEnv&) = delete;

 private:
  std::string name_;
  bool hadValue_ = false;
  std::string oldValue_;
};

// Gives this process (and the programs it starts) a directory of its own for the RunAs server's
// pipes, unless ZRV_RUNAS_DIR is set already (a test program started by another test shares its
// parent's): Linux, a fresh "zrv-runas-<pid>" (0755) beside the test program when the build
// tree's directories pass the clients' directory check (owned by root or the running user, not
// open to others unless root's and sticky), else in /tmp; removed with its contents when the
// process exits. Nothing on Windows, where the pipes have no directory. Main thread, once,
// before any pipe is served.
void UseOwnServerPipeDir();

}  // namespace zrv::test
