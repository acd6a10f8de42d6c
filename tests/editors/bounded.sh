#!/usr/bin/env bash
# bounded.sh LIMIT COMMAND...: runs COMMAND in a PID namespace of its own, so that a
# misconfiguration that starts processes without end (a tsgo wrapper that starts itself) stops
# there: when more than LIMIT processes live in it at once, all are killed and the run fails, and
# when COMMAND ends, whatever it left running ends with the namespace. Exits with COMMAND's
# status. As another user than root, a limit on the number of processes bounds it instead.
set -euo pipefail
limit=$1
shift
if [ "$(id -u)" -ne 0 ]; then
  # Without root there is no PID namespace to give (a user namespace would hide who owns /, which
  # the shim checks); the kernel's limit on a user's processes bounds the run instead: fork fails
  # once LIMIT more than the user has now are running.
  running=$(ps -U "$(id -u)" -o pid= | wc -l)
  exec prlimit --nproc=$((running + limit)) -- "$@"
fi
command -v unshare >/dev/null || { echo "FAIL: unshare (util-linux) is missing" >&2; exit 1; }
exec unshare --pid --fork --kill-child --mount-proc bash -c '
  limit=$1
  shift
  "$@" &
  main=$!
  # A watchdog, not a clock: it only counts. /proc shows this namespace alone.
  while kill -0 "$main" 2>/dev/null; do
    processes=(/proc/[0-9]*)
    if [ "${#processes[@]}" -gt "$limit" ]; then
      echo "FAIL: more than $limit processes at once:" >&2
      ps -eo pid,ppid,args --cols 160 >&2
      kill -KILL -1
      exit 1
    fi
    sleep 0.1
  done
  wait "$main"
' bounded "$limit" "$@"
