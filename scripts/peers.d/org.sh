# Organisation server: tests/peers/node/org-server.js (Node's http and https servers, WebSockets by
# the `ws` package from npm), over https with the test CA's server certificate (see ca.sh) and over
# plain http, both on 127.0.0.1 and free ports. Tests work in tenants of their own: the server
# address "ORG_HTTPS_URL/t/NAME" (or ORG_HTTP_URL/t/NAME); the file's opening comment lists the
# control routes. org.env holds ORG_HTTPS_URL (https://localhost:PORT), ORG_HTTP_URL
# (http://127.0.0.1:PORT) and ORG_CA_FILE.

start_org() {
  command -v node >/dev/null || die "node is not installed"
  [[ -d "$root/tests/peers/node/node_modules/ws" ]] ||
    die "ws is not installed (scripts/install-deps runs npm ci in tests/peers/node)"
  # shellcheck source=/dev/null
  source "$root/scripts/peers.d/ca.sh"
  ensure_test_ca
  stop_org
  local dir="$peers_dir/org" https_port http_port
  mkdir -p "$dir"
  https_port="$(free_port)"
  http_port="$(free_port)"
  while [[ "$http_port" == "$https_port" ]]; do http_port="$(free_port)"; done
  setsid node "$root/tests/peers/node/org-server.js" --https-port "$https_port" --http-port "$http_port" \
    --cert "$peers_dir/ca/server.pem" --key "$peers_dir/ca/server.key" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$peers_dir/org.pid"
  wait_port 127.0.0.1 "$https_port" 200 && wait_port 127.0.0.1 "$http_port" 200 ||
    { stop_org; die "org: no answer on ports $https_port and $http_port (see $dir/log)"; }
  printf 'ORG_HTTPS_URL=https://localhost:%s\nORG_HTTP_URL=http://127.0.0.1:%s\nORG_CA_FILE=%s\n' \
    "$https_port" "$http_port" "$peers_dir/ca/ca.pem" >"$peers_dir/org.env.tmp"
  mv "$peers_dir/org.env.tmp" "$peers_dir/org.env"
  echo "peers: org ready on ports $https_port (https) and $http_port (http)"
}

stop_org() {
  stop_group "$peers_dir/org.pid"
  rm -f "$peers_dir/org.env"
  rm -rf "$peers_dir/org"
}
