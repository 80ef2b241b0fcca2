# SOCKS5 proxy without a login: microsocks on 127.0.0.1 and a free port. socks5.env holds
# SOCKS5_HOST and SOCKS5_PORT.

start_socks5() {
  command -v microsocks >/dev/null || die "microsocks is not installed (scripts/install-deps)"
  stop_socks5
  local port
  port="$(free_port)"
  mkdir -p "$peers_dir/socks5"
  setsid microsocks -i 127.0.0.1 -p "$port" </dev/null >"$peers_dir/socks5/log" 2>&1 &
  echo $! >"$peers_dir/socks5.pid"
  wait_port 127.0.0.1 "$port" || { stop_socks5; die "socks5: no answer on port $port"; }
  printf 'SOCKS5_HOST=127.0.0.1\nSOCKS5_PORT=%s\n' "$port" >"$peers_dir/socks5.env.tmp"
  mv "$peers_dir/socks5.env.tmp" "$peers_dir/socks5.env"
  echo "peers: socks5 ready on port $port"
}

stop_socks5() {
  stop_group "$peers_dir/socks5.pid"
  rm -f "$peers_dir/socks5.env"
  rm -rf "$peers_dir/socks5"
}
