#!/usr/bin/env bash
# scripts/devstack ends with the shell that started it in the background: one that exits at once
# (the stack may not even have read its parent yet) and one that exits once the stack is ready;
# and its servers end with it when it is killed outright. Each case waits for the stack's end,
# then for every process of its data folder to be gone: one that stays is caught by ctest's
# time-out.
set -euo pipefail
root=$1
build=$2
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Starts the stack from a shell that runs $2 after it and then exits; prints the stack's pid.
launch() {
  local out=$work/$1
  mkdir -p "$out"
  HARBEK_BUILD_DIR=$build bash -c '
    "$1/scripts/devstack" --no-build --out "$2" >"$2/devstack.log" 2>&1 &
    echo $! >"$2/pid"
    '"$2" _ "$root" "$out"
  cat "$out/pid"
}
wait_ready='until grep -q "devstack: ready" "$2/devstack.log" 2>/dev/null; do
              kill -0 $! 2>/dev/null || exit 0; sleep 0.1; done'

for case in at-once once-ready killed; do
  out=$work/$case
  case $case in
    at-once) pid=$(launch "$case" 'exit 0') ;;
    once-ready) pid=$(launch "$case" "$wait_ready") ;;
    killed) pid=$(launch "$case" "$wait_ready"' ; kill -KILL $!') ;;
  esac
  pids+=("$pid")
  echo "$case: the launcher has exited; waiting for devstack $pid to end"
  # Not our child: watched until it is gone.
  while kill -0 "$pid" 2>/dev/null; do sleep 0.1; done
  data=$(sed -n 's/^devstack: data folder *//p' "$out/devstack.log")
  [ "$case" = at-once ] || [ -n "$data" ] || { echo "$case: the stack never got ready"; exit 1; }
  if [ -n "$data" ]; then
    # Its servers and the log's reader go with it (read from /proc: procps may be missing).
    while grep -qsF -- "$data" /proc/[0-9]*/cmdline; do sleep 0.1; done
  fi
  sed 's/^/  /' "$out/devstack.log"
  if [ "$case" = killed ]; then
    rm -rf "$data"
    continue
  fi
  [ -z "$data" ] || [ ! -e "$data" ] || { echo "$case: the data folder $data was left behind"; exit 1; }
  [ ! -e "$out/services.json" ] || { echo "$case: services.json left behind"; exit 1; }
  [ ! -e "$out/settings.json" ] || { echo "$case: settings.json left behind"; exit 1; }
done
echo "devstack ended with its launcher in every case"
