# Sourced by the stack scripts. free_port prints a loopback port that no TCP or UDP socket uses,
# taken below the kernel's range for outgoing connections: a port inside it can pass a connect
# probe while a client connection holds it, and the server then never binds.
free_port() {
  local low=20000 high candidate
  high=$(cut -f1 /proc/sys/net/ipv4/ip_local_port_range 2>/dev/null || echo 32768)
  high=$((high - 1))
  [ "$high" -gt $((low + 1000)) ] || { low=10000; high=19999; }
  for _ in $(seq 1 200); do
    candidate=$(( low + (RANDOM % (high - low + 1)) ))
    if command -v ss >/dev/null; then
      [ -z "$(ss -Htuan "sport = :$candidate" 2>/dev/null)" ] && { echo "$candidate"; return 0; }
    elif ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      echo "$candidate"; return 0
    fi
  done
  return 1
}
