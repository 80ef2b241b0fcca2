# Scripted hostile servers: jyr-hostile-peer (tests/support/hostile_peer) of the tree being tested
# (its bin/ beside the peers folder), on 127.0.0.1 and a free port. Each test makes S3, WebDAV,
# SFTP and FTP servers of its own through the control route (see hostile_peer.cpp) and scripts
# what they send. hostile.env holds HOSTILE_URL (http://127.0.0.1:PORT) and HOSTILE_LOG (every
# control call and every request the servers received, one line each).

start_hostile() {
  local program="$(dirname "$peers_dir")/bin/jyr-hostile-peer"
  [[ -x "$program" ]] || die "hostile: $program is not built (ninja jyr-hostile-peer in that tree)"
  stop_hostile
  local dir="$peers_dir/hostile" port
  mkdir -p "$dir"
  port="$(free_port)"
  setsid "$program" --port "$port" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$peers_dir/hostile.pid"
  wait_port 127.0.0.1 "$port" 200 || { stop_hostile; die "hostile: no answer on port $port (see $dir/log)"; }
  printf 'HOSTILE_URL=http://127.0.0.1:%s\nHOSTILE_LOG=%s\n' "$port" "$dir/log" >"$peers_dir/hostile.env.tmp"
  mv "$peers_dir/hostile.env.tmp" "$peers_dir/hostile.env"
  echo "peers: hostile ready on port $port"
}

stop_hostile() {
  stop_group "$peers_dir/hostile.pid"
  rm -f "$peers_dir/hostile.env"
  rm -rf "$peers_dir/hostile"
}
