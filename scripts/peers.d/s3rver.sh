# S3 test server: s3rver from npm (tests/peers/node, installed by scripts/install-deps), behind TLS
# with the test CA's server certificate (see ca.sh), on 127.0.0.1 and a free port, storing its
# buckets in a folder under the peers folder. A free port rather than 9000: every build tree starts
# its own peers side by side. s3rver.env holds S3RVER_HOST (localhost), S3RVER_PORT,
# S3RVER_ACCESS_KEY, S3RVER_SECRET_KEY and S3RVER_CA_FILE.

start_s3rver() {
  local bin="$root/tests/peers/node/node_modules/.bin/s3rver"
  [[ -x "$bin" ]] || die "s3rver is not installed (scripts/install-deps runs npm ci in tests/peers/node)"
  # shellcheck source=/dev/null
  source "$root/scripts/peers.d/ca.sh"
  ensure_test_ca
  stop_s3rver
  local dir="$peers_dir/s3rver" port
  mkdir -p "$dir/data"
  port="$(free_port)"
  # s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps in its legacy provider.
  setsid node --openssl-legacy-provider "$bin" -d "$dir/data" -a 127.0.0.1 -p "$port" -s --no-vhost-buckets \
    --cert "$peers_dir/ca/server.pem" --key "$peers_dir/ca/server.key" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$peers_dir/s3rver.pid"
  wait_port 127.0.0.1 "$port" 200 || { stop_s3rver; die "s3rver: no answer on port $port (see $dir/log)"; }
  printf 'S3RVER_HOST=localhost\nS3RVER_PORT=%s\nS3RVER_ACCESS_KEY=S3RVER\nS3RVER_SECRET_KEY=S3RVER\nS3RVER_CA_FILE=%s\n' \
    "$port" "$peers_dir/ca/ca.pem" >"$peers_dir/s3rver.env.tmp"
  mv "$peers_dir/s3rver.env.tmp" "$peers_dir/s3rver.env"
  echo "peers: s3rver ready on port $port"
}

stop_s3rver() {
  stop_group "$peers_dir/s3rver.pid"
  rm -f "$peers_dir/s3rver.env"
  rm -rf "$peers_dir/s3rver"
}
