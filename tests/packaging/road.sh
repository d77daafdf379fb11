# Sourced by the package checks: the road of one alarm, driven as scripts/demo drives it, with
# the agent already started from its installed place. The RunAs server simulator sends one alarm
# order with " /remind"; the agent starts the notifier beside itself, which asks for its alarm
# and writes it to its log; the simulator sends the exit order and the agent ends with 0.
#
#   road_one_alarm <agent pid> <notifier log> <simulator command...>
# Traces and notifier output go to $work (set by the caller); `say` and `fail` come from the
# caller. Every wait ends on its condition or after $road_wait_s seconds.
road_wait_s=${road_wait_s:-60}

# road_runas_dir <parent>: a fresh directory for the simulator's pipes (Linux), made 0755 in
# <parent>, exported as ZRV_RUNAS_DIR (the shipped default, /run/zrv, is the real server's) and
# kept in $road_runas, which the caller removes. <parent> must be one the agent trusts as a
# parent: root's or ours and not open to others, or root's and sticky as /tmp is.
road_runas=
road_runas_dir() {
  road_runas=$(mktemp -d "$1/zrv-road-runas.XXXXXX") && chmod 0755 "$road_runas" &&
    export ZRV_RUNAS_DIR=$road_runas
}

# wait_for <what> <command...>: true once the command succeeds, false after $road_wait_s.
wait_for() {
  local what=$1 deadline=$((SECONDS + road_wait_s))
  shift
  until "$@"; do
    if ((SECONDS >= deadline)); then
      say "no $what within ${road_wait_s} s"
      return 1
    fi
    sleep 0.1
  done
}

road_one_alarm() {
  local agent_pid=$1 notifier_log=$2
  shift 2
  say "simulator: --alarm Morning --remind"
  "$@" --alarm Morning --remind --wait-ms $((road_wait_s * 1000)) >"$work/sim-alarm.out" 2>&1 ||
    fail "the simulator could not send the alarm order: $(cat "$work/sim-alarm.out")"
  wait_for "alarm at the notifier" grep -q '^alarm "Morning" for launcher .* remind=1' \
    "$notifier_log" || fail "the notifier got no alarm"
  say "notifier: $(grep '^alarm ' "$notifier_log")"
  say "simulator: --exit"
  "$@" --exit --wait-ms $((road_wait_s * 1000)) >"$work/sim-exit.out" 2>&1 ||
    fail "the simulator could not send the exit order: $(cat "$work/sim-exit.out")"
  local code=0
  wait "$agent_pid" || code=$?
  [ "$code" -eq 0 ] || fail "the agent ended with $code"
  say "the agent ended with 0"
}
