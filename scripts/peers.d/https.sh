# HTTPS test server: Python's file server behind TLS with the test CA's server certificate (see
# ca.sh), on 127.0.0.1 and a free port, serving the files of a folder under the peers folder.
# https.env holds HTTPS_HOST, HTTPS_PORT, HTTPS_URL (https://localhost:PORT), HTTPS_ROOT (put files
# there to serve them; it holds hello.txt with "hello over tls\n") and HTTPS_CA_FILE.

start_https() {
  command -v python3 >/dev/null || die "python3 is not installed"
  # shellcheck source=/dev/null
  source "$root/scripts/peers.d/ca.sh"
  ensure_test_ca
  stop_https
  local dir="$peers_dir/https" port
  mkdir -p "$dir/root"
  printf 'hello over tls\n' >"$dir/root/hello.txt"
  port="$(free_port)"
  cat >"$dir/server.py" <<'PY'
import functools, http.server, ssl, sys
port, root, cert, key = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
server = http.server.ThreadingHTTPServer(("127.0.0.1", port), handler)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
server.socket = ctx.wrap_socket(server.socket, server_side=True)
server.serve_forever()
PY
  setsid python3 "$dir/server.py" "$port" "$dir/root" "$peers_dir/ca/server.pem" "$peers_dir/ca/server.key" \
    </dev/null >"$dir/log" 2>&1 &
  echo $! >"$peers_dir/https.pid"
  wait_port 127.0.0.1 "$port" || { stop_https; die "https: no answer on port $port (see $dir/log)"; }
  printf 'HTTPS_HOST=127.0.0.1\nHTTPS_PORT=%s\nHTTPS_URL=https://localhost:%s\nHTTPS_ROOT=%s\nHTTPS_CA_FILE=%s\n' \
    "$port" "$port" "$dir/root" "$peers_dir/ca/ca.pem" >"$peers_dir/https.env.tmp"
  mv "$peers_dir/https.env.tmp" "$peers_dir/https.env"
  echo "peers: https ready on port $port"
}

stop_https() {
  stop_group "$peers_dir/https.pid"
  rm -f "$peers_dir/https.env"
  rm -rf "$peers_dir/https"
}
