# Test certificate authority: a CA and a server certificate for localhost, 127.0.0.1 and ::1, made
# with openssl under the peers folder (once; later starts reuse them). ca.env holds CA_FILE (point
# SSL_CERT_FILE at it), CA_KEY, SERVER_CERT and SERVER_KEY.
#
# Other peers that serve TLS source this file and call ensure_test_ca, then use
# $peers_dir/ca/server.pem and $peers_dir/ca/server.key:
#   source "$root/scripts/peers.d/ca.sh"; ensure_test_ca

ensure_test_ca() {
  command -v openssl >/dev/null || die "openssl is not installed (scripts/install-deps)"
  local dir="$peers_dir/ca"
  mkdir -p "$dir"
  (
    # Peers that start side by side make the CA once.
    flock 9
    [[ -s "$dir/ca.pem" && -s "$dir/server.pem" && -s "$dir/server.key" ]] && exit 0
    local tmp
    tmp="$(mktemp -d "$dir/new.XXXXXX")"
    openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=JYR Transfer Test CA" \
      -keyout "$tmp/ca.key" -out "$tmp/ca.pem" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null ||
      exit 1
    openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=localhost" \
      -keyout "$tmp/server.key" -out "$tmp/server.csr" 2>/dev/null || exit 1
    printf '%s\n' "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1" "basicConstraints=CA:FALSE" \
      "keyUsage=critical,digitalSignature,keyEncipherment" "extendedKeyUsage=serverAuth" >"$tmp/server.ext"
    openssl x509 -req -sha256 -days 3650 -in "$tmp/server.csr" -CA "$tmp/ca.pem" -CAkey "$tmp/ca.key" \
      -CAcreateserial -extfile "$tmp/server.ext" -out "$tmp/server.pem" 2>/dev/null || exit 1
    chmod 600 "$tmp/ca.key" "$tmp/server.key"
    chmod 644 "$tmp/ca.pem" "$tmp/server.pem"
    for f in ca.key server.key ca.pem server.pem; do mv "$tmp/$f" "$dir/$f"; done
    rm -rf "$tmp"
  ) 9>"$dir/.lock" || die "ca: openssl could not make the test certificates"
}

start_ca() {
  ensure_test_ca
  local dir="$peers_dir/ca"
  printf 'CA_FILE=%s\nCA_KEY=%s\nSERVER_CERT=%s\nSERVER_KEY=%s\n' \
    "$dir/ca.pem" "$dir/ca.key" "$dir/server.pem" "$dir/server.key" >"$peers_dir/ca.env.tmp"
  mv "$peers_dir/ca.env.tmp" "$peers_dir/ca.env"
  echo "peers: ca ready in $dir"
}

stop_ca() {
  # The certificates stay: other peers may still be serving them.
  rm -f "$peers_dir/ca.env"
}
