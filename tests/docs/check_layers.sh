#!/usr/bin/env bash
# The platform's layers point down only (docs/architecture.md, "The layers"): base < os < app <
# pipes. No file of a layer includes a header of a layer above it, and platform/base includes no
# header of the project but its own.
# Usage: check_layers.sh <source dir>. Prints each include that points up; exits 1 when there is one.
set -euo pipefail
src=${1:?usage: check_layers.sh <source dir>}
cd "$src/platform"
layers=(base os app pipes)
status=0

# Prints the includes of folder $1 that match the extended pattern $2 and do not match $3.
report() {
  local hits
  hits=$(grep -rnE "$2" "$1" | grep -vE "$3" || true)
  if [[ -n $hits ]]; then
    echo "platform/$1 includes what is above it:"
    echo "$hits"
    status=1
  fi
}

report base '^#include "' '#include "platform/base/'
for ((i = 1; i < ${#layers[@]} - 1; i++)); do
  above=$(IFS='|'; echo "${layers[*]:i+1}")
  report "${layers[i]}" "^#include \"platform/($above)/" '^$'
done
echo "platform layers ${layers[*]}: checked"
exit $status
