# shellcheck shell=bash
# Booting a Debian root under systemd-nspawn on a machine whose PID 1 is not
# systemd, and running commands in it. Sourced by nspawn_test.sh.
#
# There is no host systemd to register the container with or to ask for a
# scope, so nspawn runs with --register=no --keep-unit inside a cgroup made
# for it (nspawn splits the cgroup it starts in into its own and the
# container's), which is emptied and removed afterwards. The root itself is
# never written: --volatile=overlay puts a tmpfs over it.
#
# Callers set: NSPAWN_NAME (a short unique name), NSPAWN_LOG (nspawn's
# output) before nspawn_boot.

NSPAWN_PID=
NSPAWN_CGROUP=
NSPAWN_LEADER=

# The cgroup v2 hierarchy: /sys/fs/cgroup on unified hosts, its "unified"
# mount on hybrid ones.
nspawn_cgroup_root() {
  if [ "$(stat -fc %T /sys/fs/cgroup 2>/dev/null)" = cgroup2fs ]; then
    echo /sys/fs/cgroup
  elif [ "$(stat -fc %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
    echo /sys/fs/cgroup/unified
  else
    return 1
  fi
}

# nspawn_boot ROOT NETNS [extra nspawn arguments...]
nspawn_boot() {
  local root=$1 netns=$2; shift 2
  local cgroot
  cgroot=$(nspawn_cgroup_root) || { echo "no cgroup v2 hierarchy mounted" >&2; return 1; }
  NSPAWN_CGROUP=$cgroot/$NSPAWN_NAME
  mkdir "$NSPAWN_CGROUP"
  # The subshell moves itself into the cgroup and becomes nspawn; the
  # caller's shell stays where it is.
  (
    echo "$BASHPID" >"$NSPAWN_CGROUP/cgroup.procs"
    exec env SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1 SYSTEMD_LOG_COLOR=0 systemd-nspawn --quiet -b \
      -D "$root" --volatile=overlay -M "$NSPAWN_NAME" \
      --register=no --keep-unit --system-call-filter=bpf \
      --capability=CAP_NET_ADMIN --bind=/dev/net/tun \
      --network-namespace-path="/run/netns/$netns" \
      --resolv-conf=off --timezone=off --link-journal=no \
      "$@" </dev/null >"$NSPAWN_LOG" 2>&1
  ) &
  NSPAWN_PID=$!
  # The container's PID 1 is nspawn's child in a new PID namespace.
  local i pid
  for i in $(seq 1 100); do
    for pid in $(cat "/proc/$NSPAWN_PID/task/"*/children 2>/dev/null); do
      if [ "$(awk '/^NSpid:/ {print $NF}' "/proc/$pid/status" 2>/dev/null)" = 1 ]; then
        NSPAWN_LEADER=$pid
        break 2
      fi
    done
    kill -0 "$NSPAWN_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$NSPAWN_LEADER" ] || { echo "the container did not start" >&2; cat "$NSPAWN_LOG" >&2; return 1; }
  # Booted: the manager reached its default target (degraded still counts:
  # units that need hardware may fail in a container).
  local state=
  for i in $(seq 1 120); do
    state=$(ct systemctl is-system-running 2>/dev/null) || true
    case $state in running|degraded) return 0 ;; esac
    kill -0 "$NSPAWN_PID" 2>/dev/null || break
    sleep 0.5
  done
  echo "the container did not finish booting (state: ${state:-none})" >&2
  cat "$NSPAWN_LOG" >&2
  ct systemctl --failed --no-pager >&2 || true
  return 1
}

# ct COMMAND...: runs a command in the container as its root would, in all of
# its namespaces, with a plain environment.
ct() { ct_timeout 0 "$@"; }
# ct_timeout SECONDS COMMAND...: the same, ended after SECONDS (0: never).
ct_timeout() {
  local secs=$1; shift
  timeout "$secs" nsenter --target "$NSPAWN_LEADER" --mount --uts --ipc --net --pid --cgroup --root --wd \
    env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 TERM=dumb "$@"
}

# Powers the container off, harder the longer it takes, then empties and
# removes the cgroup. Safe to call more than once.
nspawn_stop() {
  local i
  if [ -n "$NSPAWN_PID" ] && kill -0 "$NSPAWN_PID" 2>/dev/null; then
    [ -n "$NSPAWN_LEADER" ] && ct_timeout 10 systemctl poweroff --no-block >/dev/null 2>&1
    for i in $(seq 1 150); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.2; done
    # nspawn turns SIGTERM into an orderly shutdown request to the container.
    if kill -0 "$NSPAWN_PID" 2>/dev/null; then
      kill -TERM "$NSPAWN_PID" 2>/dev/null
      for i in $(seq 1 50); do kill -0 "$NSPAWN_PID" 2>/dev/null || break; sleep 0.2; done
    fi
    if kill -0 "$NSPAWN_PID" 2>/dev/null; then
      [ -n "$NSPAWN_LEADER" ] && kill -KILL "$NSPAWN_LEADER" 2>/dev/null
      kill -KILL "$NSPAWN_PID" 2>/dev/null
    fi
    wait "$NSPAWN_PID" 2>/dev/null
  fi
  NSPAWN_PID=
  if [ -n "$NSPAWN_CGROUP" ] && [ -d "$NSPAWN_CGROUP" ]; then
    # Whatever is still inside was started by this container.
    if [ -e "$NSPAWN_CGROUP/cgroup.kill" ]; then
      echo 1 >"$NSPAWN_CGROUP/cgroup.kill" 2>/dev/null
    else
      find "$NSPAWN_CGROUP" -name cgroup.procs -exec cat {} + 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    fi
    for _ in $(seq 1 50); do
      find "$NSPAWN_CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null
      [ -d "$NSPAWN_CGROUP" ] || break
      sleep 0.1
    done
    [ -d "$NSPAWN_CGROUP" ] && echo "cgroup $NSPAWN_CGROUP could not be removed" >&2
  fi
  NSPAWN_CGROUP=
  return 0
}
