# vsftpd on 127.0.0.1, one process per flavour, each on a free port, all serving one folder under
# the peers folder as the local user of ftpuser.sh:
#   plain      FTP without TLS
#   explicit   AUTH TLS required for login and data, require_ssl_reuse=YES
#   implicit   TLS from the first byte, require_ssl_reuse=YES
#   wrongname  implicit TLS with a certificate of the test CA issued for another name
#   selfsigned implicit TLS with a self-signed certificate for localhost
# The good certificates are the test CA's (ca.sh). vsftpd.env holds VSFTPD_HOST, VSFTPD_PLAIN_PORT,
# VSFTPD_EXPLICIT_PORT, VSFTPD_IMPLICIT_PORT, VSFTPD_WRONGNAME_PORT, VSFTPD_SELFSIGNED_PORT,
# VSFTPD_ROOT (the user's folder), VSFTPD_USER, VSFTPD_PASSWORD and VSFTPD_CA_FILE.

vsftpd_conf() {  # name port root extra-lines...
  local name="$1" port="$2" dir="$peers_dir/vsftpd"
  shift 2
  cat <<CONF
listen=YES
listen_ipv6=NO
listen_address=127.0.0.1
listen_port=$port
background=NO
anonymous_enable=NO
local_enable=YES
write_enable=YES
local_umask=022
local_root=$dir/root
chroot_local_user=NO
userlist_enable=NO
pam_service_name=vsftpd
secure_chroot_dir=$dir/empty
seccomp_sandbox=NO
isolate=NO
isolate_network=NO
dirmessage_enable=NO
use_localtime=NO
xferlog_enable=YES
vsftpd_log_file=$dir/$name.log
dual_log_enable=YES
log_ftp_protocol=YES
idle_session_timeout=600
data_connection_timeout=300
max_per_ip=0
max_clients=0
pasv_enable=YES
port_enable=YES
ftpd_banner=JYR test vsftpd ($name)
CONF
  printf '%s\n' "$@"
}

vsftpd_tls_lines() {  # cert key implicit
  printf '%s\n' "ssl_enable=YES" "rsa_cert_file=$1" "rsa_private_key_file=$2" "implicit_ssl=$3" \
    "force_local_logins_ssl=YES" "force_local_data_ssl=YES" "require_ssl_reuse=YES" \
    "ssl_sslv2=NO" "ssl_sslv3=NO" "ssl_tlsv1=YES" "ssl_request_cert=NO" "strict_ssl_read_eof=NO"
}

start_vsftpd() {
  command -v vsftpd >/dev/null || die "vsftpd is not installed (scripts/install-deps)"
  # shellcheck source=/dev/null
  source "$root/scripts/peers.d/ca.sh"
  # shellcheck source=/dev/null
  source "$root/scripts/peers.d/ftpuser.sh"
  ensure_test_ca
  ensure_ftp_user
  stop_vsftpd
  local dir="$peers_dir/vsftpd" ca="$peers_dir/ca"
  mkdir -p "$dir/empty" "$dir/certs"
  chmod 755 "$dir/empty"
  make_ftp_root "$dir/root"

  # A certificate of the test CA for a name that is not localhost, and a self-signed one.
  openssl req -newkey rsa:2048 -nodes -sha256 -subj "/CN=other.example" -keyout "$dir/certs/other.key" \
    -out "$dir/certs/other.csr" 2>/dev/null || die "vsftpd: openssl failed"
  printf '%s\n' "subjectAltName=DNS:other.example" "extendedKeyUsage=serverAuth" >"$dir/certs/other.ext"
  openssl x509 -req -sha256 -days 3650 -in "$dir/certs/other.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" \
    -CAcreateserial -CAserial "$dir/certs/ca.srl" -extfile "$dir/certs/other.ext" -out "$dir/certs/other.pem" \
    2>/dev/null || die "vsftpd: openssl failed"
  openssl req -x509 -newkey rsa:2048 -nodes -sha256 -days 3650 -subj "/CN=localhost" \
    -addext "subjectAltName=DNS:localhost,IP:127.0.0.1" -keyout "$dir/certs/self.key" -out "$dir/certs/self.pem" \
    2>/dev/null || die "vsftpd: openssl failed"

  local flavours=(plain explicit implicit wrongname selfsigned) name port pids=() env=""
  for name in "${flavours[@]}"; do
    port="$(free_port)"
    case "$name" in
      plain) vsftpd_conf "$name" "$port" >"$dir/$name.conf" ;;
      explicit) vsftpd_conf "$name" "$port" "$(vsftpd_tls_lines "$ca/server.pem" "$ca/server.key" NO)" >"$dir/$name.conf" ;;
      implicit) vsftpd_conf "$name" "$port" "$(vsftpd_tls_lines "$ca/server.pem" "$ca/server.key" YES)" >"$dir/$name.conf" ;;
      wrongname) vsftpd_conf "$name" "$port" "$(vsftpd_tls_lines "$dir/certs/other.pem" "$dir/certs/other.key" YES)" >"$dir/$name.conf" ;;
      selfsigned) vsftpd_conf "$name" "$port" "$(vsftpd_tls_lines "$dir/certs/self.pem" "$dir/certs/self.key" YES)" >"$dir/$name.conf" ;;
    esac
    chmod 600 "$dir/$name.conf"
    # setsid: each server leads a process group of its own, which "stop" ends as a whole.
    setsid vsftpd "$dir/$name.conf" </dev/null >"$dir/$name.out" 2>&1 &
    echo $! >"$peers_dir/vsftpd-$name.pid"
    wait_port 127.0.0.1 "$port" || { stop_vsftpd; die "vsftpd: $name does not answer on port $port (see $dir/$name.out)"; }
    env+="VSFTPD_${name^^}_PORT=$port"$'\n'
  done
  {
    printf 'VSFTPD_HOST=127.0.0.1\n%sVSFTPD_ROOT=%s\nVSFTPD_USER=%s\nVSFTPD_PASSWORD=%s\nVSFTPD_CA_FILE=%s\n' \
      "$env" "$dir/root" "$FTP_USER" "$FTP_PASSWORD" "$ca/ca.pem"
  } >"$peers_dir/vsftpd.env.tmp"
  mv "$peers_dir/vsftpd.env.tmp" "$peers_dir/vsftpd.env"
  echo "peers: vsftpd ready ($(echo "$env" | tr '\n' ' '))"
}

stop_vsftpd() {
  local f
  for f in "$peers_dir"/vsftpd-*.pid; do
    [[ -e "$f" ]] && stop_group "$f"
  done
  rm -f "$peers_dir/vsftpd.env"
  rm -rf "$peers_dir/vsftpd"
}
