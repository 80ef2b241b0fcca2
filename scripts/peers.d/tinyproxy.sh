# HTTP CONNECT proxy with Basic authentication: tinyproxy on 127.0.0.1 and a free port, tunnelling to
# any port. tinyproxy.env holds TINYPROXY_HOST, TINYPROXY_PORT, TINYPROXY_USER and TINYPROXY_PASSWORD.

start_tinyproxy() {
  command -v tinyproxy >/dev/null || die "tinyproxy is not installed (scripts/install-deps)"
  stop_tinyproxy
  local dir="$peers_dir/tinyproxy" port user=jyrproxy password=proxy-pass-h
  port="$(free_port)"
  mkdir -p "$dir"
  {
    echo "Port $port"
    echo "Listen 127.0.0.1"
    echo "Timeout 60"
    echo "MaxClients 50"
    echo "Allow 127.0.0.1"
    echo "BasicAuth $user $password"
    echo "LogLevel Info"
    echo "LogFile \"$dir/tinyproxy.log\""
    echo "PidFile \"$dir/tinyproxy.pid\""
    [[ "$(id -u)" == 0 ]] && printf 'User nobody\nGroup nogroup\n'
  } >"$dir/tinyproxy.conf"
  chmod 755 "$dir"
  touch "$dir/tinyproxy.log" && chmod 666 "$dir/tinyproxy.log"
  setsid tinyproxy -d -c "$dir/tinyproxy.conf" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$peers_dir/tinyproxy.pid"
  wait_port 127.0.0.1 "$port" || { stop_tinyproxy; die "tinyproxy: no answer on port $port (see $dir/log)"; }
  printf 'TINYPROXY_HOST=127.0.0.1\nTINYPROXY_PORT=%s\nTINYPROXY_USER=%s\nTINYPROXY_PASSWORD=%s\n' \
    "$port" "$user" "$password" >"$peers_dir/tinyproxy.env.tmp"
  mv "$peers_dir/tinyproxy.env.tmp" "$peers_dir/tinyproxy.env"
  echo "peers: tinyproxy ready on port $port"
}

stop_tinyproxy() {
  stop_group "$peers_dir/tinyproxy.pid"
  rm -f "$peers_dir/tinyproxy.env"
  rm -rf "$peers_dir/tinyproxy"
}
