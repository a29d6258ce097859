#!/usr/bin/env bash
# Starts scripts/devstack against an already built devserver, waits for its services file, asks
# the agent server something (the XMPP server must be up too), and checks that stopping it cleans up.
set -euo pipefail
root=$1
build=$2
out=$(mktemp -d)
log=$out/devstack.log
HARBEK_BUILD_DIR=$build "$root/scripts/devstack" --no-build --out "$out" >"$log" 2>&1 &
pid=$!
trap 'kill -TERM $pid 2>/dev/null || true; rm -rf "$out"' EXIT
for _ in $(seq 1 100); do
  [ -s "$out/services.json" ] && break
  sleep 0.1
done
[ -s "$out/services.json" ] || { echo "no services.json"; cat "$log"; exit 1; }
grep -q '"xmpp"' "$out/services.json" || { echo "no xmpp entry"; cat "$out/services.json"; exit 1; }
agent=$(sed -n 's/.*"agentServer": *"\([^"]*\)".*/\1/p' "$out/services.json")
reply=$(curl -s -X POST --data "workerNo=100231&password=$(printf 123456 | md5sum | cut -d' ' -f1)" "$agent/agent/v2/login")
echo "login reply: $reply" | head -c 300; echo
echo "$reply" | grep -q '"success":1' || { echo "login failed"; exit 1; }
kill -TERM $pid
wait $pid || true
[ ! -e "$out/services.json" ] || { echo "services.json left behind"; exit 1; }
[ ! -e "$out/settings.json" ] || { echo "settings.json left behind"; exit 1; }
echo "devstack answered and stopped cleanly"
