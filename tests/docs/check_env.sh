#!/usr/bin/env bash
# The environment is read and changed only under its lock (platform/os/env.h): the C library's
# getenv is not safe against a change on another thread. The program's sources call no getenv,
# setenv, unsetenv, putenv or _putenv_s and walk no environ but in platform/os/env*; the tests,
# benchmarks and fuzz targets change it only through the same calls (a forked child's only thread
# may call unsetenv itself: it holds no lock another thread could have taken).
# Usage: check_env.sh <source dir>. Prints each call outside; exits 1 when there is one.
set -euo pipefail
cd "${1:?usage: check_env.sh <source dir>}"
status=0
raw='\b(getenv|setenv|unsetenv|putenv|_putenv_s|environ)\b'
hits=$(grep -rnE "$raw" agent common orders launch platform --include='*.cpp' --include='*.h' |
       grep -vE '^platform/os/env(_posix|_win|_internal)?\.(cpp|h):' | grep -vE ':[0-9]+: *//' || true)
if [[ -n $hits ]]; then
  echo "the environment used outside platform/os/env:"
  echo "$hits"
  status=1
fi
changes='\b(setenv|unsetenv|putenv|_putenv_s)\('
hits=$(grep -rnE "$changes" tests bench fuzz --include='*.cpp' --include='*.h' |
       grep -v 'forked child' || true)
if [[ -n $hits ]]; then
  echo "the environment changed without its lock:"
  echo "$hits"
  status=1
fi
echo "environment calls: checked"
exit $status
