# ProFTPD with explicit TLS (mod_tls, TLS required for login and data, session reuse on data
# connections required, its default) and machine listings (mod_facts), on 127.0.0.1 and a free
# port, serving a folder under the peers folder as the local user of ftpuser.sh (through a password
# file of its own). Debian's proftpd-core conflicts with vsftpd as a package, so its files are
# fetched with `apt-get download` and unpacked under build/proftpd (once, for every tree).
# proftpd.env holds PROFTPD_HOST, PROFTPD_PORT, PROFTPD_ROOT, PROFTPD_USER, PROFTPD_PASSWORD
# and PROFTPD_CA_FILE.

ensure_proftpd_files() {
  local pkg="$root/build/proftpd"
  mkdir -p "$root/build"
  (
    flock 9
    [[ -x "$pkg/usr/sbin/proftpd" && -f "$pkg/usr/lib/proftpd/mod_tls.so" ]] && exit 0
    local tmp
    tmp="$(mktemp -d "$root/build/proftpd.XXXXXX")"
    (cd "$tmp" && apt-get -qq -o APT::Sandbox::User=root download proftpd-core proftpd-mod-crypto) || exit 1
    mkdir -p "$tmp/files"
    for deb in "$tmp"/*.deb; do dpkg-deb -x "$deb" "$tmp/files" || exit 1; done
    rm -rf "$pkg"
    mv "$tmp/files" "$pkg"
    rm -rf "$tmp"
  ) 9>"$root/build/.proftpd.lock" || die "proftpd: cannot fetch proftpd-core and proftpd-mod-crypto with apt-get download"
  "$pkg/usr/sbin/proftpd" -v >/dev/null 2>&1 ||
    die "proftpd: $pkg/usr/sbin/proftpd does not run (missing libraries? scripts/install-deps)"
}

start_proftpd() {
  # shellcheck source=/dev/null
  source "$root/scripts/peers.d/ca.sh"
  # shellcheck source=/dev/null
  source "$root/scripts/peers.d/ftpuser.sh"
  ensure_proftpd_files
  ensure_test_ca
  ensure_ftp_user
  stop_proftpd
  local dir="$peers_dir/proftpd" pkg="$root/build/proftpd" ca="$peers_dir/ca" port hash
  mkdir -p "$dir"
  make_ftp_root "$dir/root"
  port="$(free_port)"
  hash="$(openssl passwd -6 "$FTP_PASSWORD")"
  printf '%s:%s:%s:%s::%s:/bin/bash\n' "$FTP_USER" "$hash" "$FTP_UID" "$FTP_GID" "$dir/root" >"$dir/passwd"
  printf '%s:x:%s:\n' "$FTP_USER" "$FTP_GID" >"$dir/group"
  chmod 600 "$dir/passwd"
  cat >"$dir/proftpd.conf" <<CONF
ServerName "JYR test proftpd"
ServerType standalone
DefaultServer on
UseIPv6 off
DefaultAddress 127.0.0.1
SocketBindTight on
Port $port
PassivePorts 1024 65535
User $FTP_USER
Group $(id -gn "$FTP_USER")
PidFile $dir/proftpd.pid
ScoreboardFile $dir/scoreboard
DelayTable none
WtmpLog off
UseReverseDNS off
SystemLog $dir/system.log
TransferLog $dir/xfer.log
ModulePath $pkg/usr/lib/proftpd
LoadModule mod_tls.c
AuthOrder mod_auth_file.c
AuthUserFile $dir/passwd
AuthGroupFile $dir/group
RequireValidShell off
AllowOverwrite on
AllowRetrieveRestart on
AllowStoreRestart on
TimeoutIdle 600
MaxInstances 100
<IfModule mod_tls.c>
  TLSEngine on
  TLSRequired on
  TLSRSACertificateFile $ca/server.pem
  TLSRSACertificateKeyFile $ca/server.key
  TLSProtocol TLSv1.2 TLSv1.3
  TLSVerifyClient off
  TLSLog $dir/tls.log
</IfModule>
CONF
  setsid "$pkg/usr/sbin/proftpd" --nodaemon -c "$dir/proftpd.conf" </dev/null >"$dir/out" 2>&1 &
  echo $! >"$peers_dir/proftpd.pid"
  wait_port 127.0.0.1 "$port" || { cp "$dir/out" "$peers_dir/proftpd.failed.log" 2>/dev/null; stop_proftpd; die "proftpd: no answer on port $port (see $peers_dir/proftpd.failed.log)"; }
  printf 'PROFTPD_HOST=127.0.0.1\nPROFTPD_PORT=%s\nPROFTPD_ROOT=%s\nPROFTPD_USER=%s\nPROFTPD_PASSWORD=%s\nPROFTPD_CA_FILE=%s\n' \
    "$port" "$dir/root" "$FTP_USER" "$FTP_PASSWORD" "$ca/ca.pem" >"$peers_dir/proftpd.env.tmp"
  mv "$peers_dir/proftpd.env.tmp" "$peers_dir/proftpd.env"
  echo "peers: proftpd ready on port $port"
}

stop_proftpd() {
  stop_group "$peers_dir/proftpd.pid"
  rm -f "$peers_dir/proftpd.env"
  rm -rf "$peers_dir/proftpd"
}
