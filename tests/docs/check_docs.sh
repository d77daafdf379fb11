#!/usr/bin/env bash
# The documentation and the code name the same things: every setting, pipe name and exit code the
# docs list exists in the agent's code, and everything of these kinds the code has is documented.
#   settings:   the ZRV_* environment variables the agent reads (text literals "ZRV_..." in upper
#               case in the agent's sources) against the rows of docs/operations.md, "## Settings"
#   pipe names: the pipe-name constants (orders/pipe_names.h, k...Pipe...) against the pipe
#               table of docs/protocol.md, "## Pipes"
#   exit codes: the codes the agent ends with (ExitNow(<n>) in its sources) against the rows of
#               docs/operations.md, "## Exit codes"
# Usage: check_docs.sh <source dir>. Prints each difference; exits 1 when there is one.
set -euo pipefail
src=${1:?usage: check_docs.sh <source dir>}
cd "$src"
product=(agent orders launch common platform)
status=0

# The lines of a markdown file between the heading "$2" and the next heading of its level.
section() {
  awk -v head="$2" '
    $0 == head { on = 1; level = index($0, " "); next }
    on && /^#+ / && index($0, " ") <= level { on = 0 }
    on' "$1"
}

# Reports what is in one list and not the other. $1: what; $2: documented; $3: in the code.
compare() {
  local what=$1 docs=$2 code=$3 name
  for name in $docs; do
    grep -qxF -- "$name" <<<"$code" || { echo "docs name $what '$name', the code has none"; status=1; }
  done
  for name in $code; do
    grep -qxF -- "$name" <<<"$docs" || { echo "the code has $what '$name', the docs do not list it"; status=1; }
  done
  echo "$what: $(wc -w <<<"$docs") documented, $(wc -w <<<"$code") in the code"
}

doc_settings=$(section docs/operations.md "## Settings" | grep -oE '^\| `ZRV_[A-Z0-9_]+`' |
  grep -oE 'ZRV_[A-Z0-9_]+' | sort -u)
code_settings=$(grep -rhoE '"ZRV_[A-Z0-9_]+"' "${product[@]}" | tr -d '"' | sort -u)
compare "setting" "$doc_settings" "$code_settings"

doc_pipes=$(section docs/protocol.md "## Pipes" | grep -oE '^\| "ZRV_[A-Za-z]+_?"' |
  grep -oE 'ZRV_[A-Za-z]+_?' | sort -u)
code_pipes=$(grep -hE 'constexpr char k[A-Za-z]*Pipe[A-Za-z]*\[\] = "' orders/pipe_names.h |
  grep -oE '"[^"]+"' | tr -d '"' | sort -u)
compare "pipe name" "$doc_pipes" "$code_pipes"

doc_codes=$(section docs/operations.md "## Exit codes" | grep -oE '^\| [0-9]+ \|' |
  grep -oE '[0-9]+' | sort -u)
code_codes=$(grep -rhoE 'ExitNow\([0-9]+\)' "${product[@]}" | grep -oE '[0-9]+' | sort -u)
compare "exit code" "$doc_codes" "$code_codes"

exit $status
