# SOCKS5 proxy with a user name and password (RFC 1929): microsocks on 127.0.0.1 and a free port.
# socks5-auth.env holds SOCKS5_AUTH_HOST, SOCKS5_AUTH_PORT, SOCKS5_AUTH_USER and SOCKS5_AUTH_PASSWORD.

start_socks5_auth() {
  command -v microsocks >/dev/null || die "microsocks is not installed (scripts/install-deps)"
  stop_socks5_auth
  local port user=jyrproxy password=proxy-pass-5
  port="$(free_port)"
  mkdir -p "$peers_dir/socks5-auth"
  setsid microsocks -i 127.0.0.1 -p "$port" -u "$user" -P "$password" \
    </dev/null >"$peers_dir/socks5-auth/log" 2>&1 &
  echo $! >"$peers_dir/socks5-auth.pid"
  wait_port 127.0.0.1 "$port" || { stop_socks5_auth; die "socks5-auth: no answer on port $port"; }
  printf 'SOCKS5_AUTH_HOST=127.0.0.1\nSOCKS5_AUTH_PORT=%s\nSOCKS5_AUTH_USER=%s\nSOCKS5_AUTH_PASSWORD=%s\n' \
    "$port" "$user" "$password" >"$peers_dir/socks5-auth.env.tmp"
  mv "$peers_dir/socks5-auth.env.tmp" "$peers_dir/socks5-auth.env"
  echo "peers: socks5-auth ready on port $port"
}

stop_socks5_auth() {
  stop_group "$peers_dir/socks5-auth.pid"
  rm -f "$peers_dir/socks5-auth.env"
  rm -rf "$peers_dir/socks5-auth"
}
