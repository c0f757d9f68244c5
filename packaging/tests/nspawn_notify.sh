# shellcheck shell=bash
# Checks of the unit's readiness and watchdog protocol under the real
# manager, for a unit that is Type=notify: READY=1 (active only after it),
# STATUS=, and WATCHDOG=1 keeping the watchdog fed through a full period.
# Sourced by nspawn_test.sh, which provides ct, prop, check, eventually and
# stamp, and sets UNIT.
#
# notify_checks: runs them if the installed unit is Type=notify, otherwise
# prints what it skipped.
notify_checks() {
  local type
  type=$(prop Type)
  if [ "$type" != notify ]; then
    echo "skip notify checks: the packaged unit is Type=$type (READY=1, STATUS=, WatchdogSec= and WATCHDOG=1 are checked once it is Type=notify)"
    return 0
  fi
  ct systemctl show -p Type,NotifyAccess,WatchdogUSec,StatusText,ActiveState,SubState,WatchdogTimestampMonotonic,NRestarts "$UNIT"
  # Type=notify reaches active (running) only after READY=1.
  check "notify: active (running), so READY=1 was received" is_active
  local access; access=$(prop NotifyAccess)
  check "notify: NotifyAccess lets the agent notify ($access)" bash -c "case '$access' in main|exec|all) exit 0;; *) exit 1;; esac"
  local wd wd_us
  wd=$(prop WatchdogUSec)
  wd_us=$(ct systemd-analyze timespan "$wd" 2>/dev/null | awk '$1 == "μs:" {print $2; exit}')
  check "notify: WatchdogSec set ($wd)" test "${wd_us:-0}" -gt 0
  check "notify: a status text is reported" test -n "$(prop StatusText)"
  [ "${wd_us:-0}" -gt 0 ] || return 0
  local ts1 pid1 restarts1 period
  ts1=$(prop WatchdogTimestampMonotonic)
  pid1=$(prop MainPID)
  restarts1=$(prop NRestarts)
  period=$(( wd_us / 1000000 + 1 ))
  # Advanced by the same process: a restart would set it too.
  notify_ts_advanced() {
    local ts; ts=$(prop WatchdogTimestampMonotonic)
    [ "$ts" != 0 ] && [ "$ts" != "$ts1" ] && [ "$(prop MainPID)/$(prop NRestarts)" = "$pid1/$restarts1" ]
  }
  check "notify: the watchdog timestamp advances (WATCHDOG=1 arrives)" eventually "$period" notify_ts_advanced
  # A full watchdog period later the same process still runs: the manager
  # did not time it out.
  stamp "waiting ${period}s, one watchdog period"
  sleep "$period"
  check "notify: no restart by the watchdog" test "$(prop MainPID)/$(prop NRestarts)" = "$pid1/$restarts1"
  check "notify: still active (running)" is_active
}
