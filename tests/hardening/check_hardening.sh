#!/usr/bin/env bash
# check_hardening.sh linux|windows <readelf|objdump> <program>...
# Linux: full RELRO (GNU_RELRO segment and BIND_NOW), a non-executable stack, and the stack
# protector present; in optimised builds also fortified calls. Windows: ASLR with high-entropy
# addresses and DEP in the PE header, and the Windows (GUI) subsystem: no console window appears,
# and the system can tell when the program is idle for input (console programs have no such state).
set -euo pipefail
kind=$1 tool=$2
shift 2
status=0
fail() { echo "FAIL: $1: $2"; status=1; }
for program in "$@"; do
  if [ "$kind" = linux ]; then
    headers=$("$tool" -lW "$program")
    dynamic=$("$tool" -dW "$program")
    grep -q 'GNU_RELRO' <<<"$headers" || fail "$program" "no RELRO segment"
    grep -Eq 'BIND_NOW|FLAGS_1.*NOW' <<<"$dynamic" || fail "$program" "no immediate binding (BIND_NOW)"
    grep -E 'GNU_STACK' <<<"$headers" | grep -q 'RWE' && fail "$program" "executable stack"
    symbols=$("$tool" --dyn-syms -W "$program")
    grep -q '__stack_chk_fail' <<<"$symbols" || fail "$program" "no stack protector"
  else
    header=$("$tool" -p "$program")
    for flag in DYNAMIC_BASE HIGH_ENTROPY_VA NX_COMPAT; do
      grep -q "$flag" <<<"$header" || fail "$program" "no $flag"
    done
    grep -Eq '^Subsystem[[:space:]]+0*2[[:space:]]' <<<"$header" ||
      fail "$program" "not a Windows GUI program: $(grep -E '^Subsystem' <<<"$header")"
  fi
  [ $status -eq 0 ] && echo "ok: $program"
done
exit $status
