# WebDAV test server: `rclone serve webdav` with Basic authentication, on 127.0.0.1 and a free port,
# serving a folder under the peers folder. webdav.env holds WEBDAV_HOST, WEBDAV_PORT, WEBDAV_USER,
# WEBDAV_PASS and WEBDAV_ROOT (the served folder; tests may put files there).

start_webdav() {
  command -v rclone >/dev/null || die "rclone is not installed (scripts/install-deps)"
  stop_webdav
  local dir="$peers_dir/webdav" port pass
  mkdir -p "$dir/root"
  : >"$dir/rclone.conf"
  port="$(free_port)"
  pass="dav-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  setsid rclone serve webdav "$dir/root" --config "$dir/rclone.conf" --addr "127.0.0.1:$port" \
    --user jyr --pass "$pass" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$peers_dir/webdav.pid"
  wait_port 127.0.0.1 "$port" 200 || { stop_webdav; die "webdav: no answer on port $port (see $dir/log)"; }
  printf 'WEBDAV_HOST=127.0.0.1\nWEBDAV_PORT=%s\nWEBDAV_USER=jyr\nWEBDAV_PASS=%s\nWEBDAV_ROOT=%s\n' \
    "$port" "$pass" "$dir/root" >"$peers_dir/webdav.env.tmp"
  mv "$peers_dir/webdav.env.tmp" "$peers_dir/webdav.env"
  echo "peers: webdav ready on port $port"
}

stop_webdav() {
  stop_group "$peers_dir/webdav.pid"
  rm -f "$peers_dir/webdav.env"
  rm -rf "$peers_dir/webdav"
}
