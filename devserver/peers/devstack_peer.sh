#!/usr/bin/env bash
# scripts/devstack runs the peers against the stack it started: a lead to an agent, a one-shot
# customer text. Needs devserver and devpeer built in the build folder.
set -euo pipefail
root=$1
build=$2
out=$(mktemp -d)
log=$out/devstack.log
HARBEK_BUILD_DIR=$build "$root/scripts/devstack" --no-build --out "$out" >"$log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; wait $pid 2>/dev/null || true; rm -rf "$out"' EXIT
for _ in $(seq 1 150); do
  grep -q "devstack: ready" "$log" 2>/dev/null && break
  kill -0 $pid 2>/dev/null || break
  sleep 0.1
done
grep -q "devstack: ready" "$log" || { echo "devstack did not start"; cat "$log"; exit 1; }
peer() { HARBEK_BUILD_DIR=$build "$root/scripts/devstack" --no-build --out "$out" peer "$@"; }
peer lead --to 100231 --timeout 20 | tee "$out/lead.txt"
grep -q "acknowledged" "$out/lead.txt" || { echo "lead not acknowledged"; exit 1; }
peer customer --as fcwtl13813800100 --say "hello" --timeout 20
echo "devstack peers ran"
