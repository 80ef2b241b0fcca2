# OpenSSH sshd on loopback, with host keys, keys and configuration of its own under the peers folder.
# One process listens on four ports; Match LocalPort blocks give each its login rules:
#   SSHD_PORT          password, public key and keyboard-interactive
#   SSHD_KBD_PORT      keyboard-interactive only (no password method)
#   SSHD_PARTIAL_PORT  AuthenticationMethods "password,keyboard-interactive publickey,keyboard-interactive"
#   SSHD_KEYONLY_PORT  public key only
#   SSHD_NOTOOLS_PORT  password, and commands find only tar, gzip, grep and awk (a server without zip)
# The test user (SSHD_USER, SSHD_PASSWORD) is made once, idempotently. sshd.env also holds
# SSHD_KEY (plain private key), SSHD_KEY_ENC with SSHD_KEY_PASSPHRASE (encrypted key), SSHD_KEY2
# (a second authorized key), SSHD_ROOT (a folder the user owns, for the tests' files),
# SSHD_HOSTKEY_ED25519 and SSHD_HOSTKEY_ECDSA (host fingerprints "SHA256:..."). The keys of the
# agent peer (scripts/peers.d/agent.sh) are authorized too, read from its folder at login time.

sshd_test_user=jyrtest
sshd_test_password='jyr-Test-pw1'

# Makes the test user once; later runs only make sure the password is the one above.
ensure_sshd_user() {
  if ! id "$sshd_test_user" >/dev/null 2>&1; then
    useradd --create-home --shell /bin/sh "$sshd_test_user" 2>/dev/null || id "$sshd_test_user" >/dev/null 2>&1 ||
      die "sshd: cannot create the user $sshd_test_user"
  fi
  echo "$sshd_test_user:$sshd_test_password" | chpasswd
}

# Writes a key pair unless it exists: file, type, passphrase.
sshd_keygen() {
  [[ -f "$1" ]] || ssh-keygen -q -t "$2" -N "$3" -C "jyr-test" -f "$1" >/dev/null
}

# What every sshd peer needs first: root, the test user, the privilege separation folder.
sshd_prepare() {  # peer name
  command -v /usr/sbin/sshd >/dev/null || die "$1: sshd is not installed (scripts/install-deps)"
  [[ $(id -u) -eq 0 ]] || die "$1: the test peer needs root (it logs in a test user)"
  ensure_sshd_user
  mkdir -p /run/sshd
  chmod 755 /run/sshd
}

# Whether sshd bound every one of the ports itself: a port that another process took between
# free_port and sshd's start still answers wait_port, and sshd goes on with the others.
sshd_bound_all() {  # log file, ports...
  local log="$1" p
  shift
  for p in "$@"; do
    grep -q "Server listening on 127.0.0.1 port $p\\." "$log" || return 1
  done
}

sshd_fingerprint() {  # public key file: prints SHA256:...
  ssh-keygen -l -E sha256 -f "$1" | awk '{print $2}'
}

start_sshd() {
  stop_sshd
  sshd_prepare sshd

  local dir="$peers_dir/sshd"
  mkdir -p "$dir"
  chmod 755 "$dir"
  sshd_keygen "$dir/host_ed25519" ed25519 ""
  sshd_keygen "$dir/host_ecdsa" ecdsa ""
  sshd_keygen "$dir/id_ed25519" ed25519 ""
  sshd_keygen "$dir/id_ecdsa_enc" ecdsa "secret-passphrase"
  sshd_keygen "$dir/id_second" ed25519 ""
  cat "$dir/id_ed25519.pub" "$dir/id_ecdsa_enc.pub" "$dir/id_second.pub" >"$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys" "$dir"/*.pub
  chmod 600 "$dir"/host_* "$dir"/id_ed25519 "$dir"/id_ecdsa_enc "$dir"/id_second
  chmod 644 "$dir"/host_*.pub

  mkdir -p "$dir/files"
  chown "$sshd_test_user" "$dir/files"
  chmod 755 "$dir/files"
  # The PATH of the port without zip and unzip.
  rm -rf "$dir/notools-bin"
  mkdir -p "$dir/notools-bin"
  local tool
  for tool in tar gzip grep awk; do ln -s "$(command -v "$tool")" "$dir/notools-bin/$tool"; done
  chmod 755 "$dir/notools-bin"

  local port kbd_port partial_port keyonly_port notools_port attempt p
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    kbd_port="$(free_port)"
    partial_port="$(free_port)"
    keyonly_port="$(free_port)"
    notools_port="$(free_port)"
    cat >"$dir/sshd_config" <<EOF
ListenAddress 127.0.0.1:$port
ListenAddress 127.0.0.1:$kbd_port
ListenAddress 127.0.0.1:$partial_port
ListenAddress 127.0.0.1:$keyonly_port
ListenAddress 127.0.0.1:$notools_port
HostKey $dir/host_ed25519
HostKey $dir/host_ecdsa
PidFile $dir/sshd.pid
AuthorizedKeysFile $dir/authorized_keys $peers_dir/agent/authorized_keys
StrictModes no
UsePAM yes
PermitRootLogin no
AllowUsers $sshd_test_user
PasswordAuthentication yes
KbdInteractiveAuthentication yes
PubkeyAuthentication yes
MaxAuthTries 30
MaxSessions 100
MaxStartups 100:30:200
LoginGraceTime 120
PrintMotd no
Subsystem sftp internal-sftp
LogLevel VERBOSE
Match LocalPort $kbd_port
  PasswordAuthentication no
  PubkeyAuthentication no
Match LocalPort $partial_port
  AuthenticationMethods password,keyboard-interactive publickey,keyboard-interactive
Match LocalPort $keyonly_port
  PasswordAuthentication no
  KbdInteractiveAuthentication no
Match LocalPort $notools_port
  SetEnv PATH=$dir/notools-bin
EOF
    /usr/sbin/sshd -t -f "$dir/sshd_config" || die "sshd: the configuration is refused"
    setsid /usr/sbin/sshd -D -e -f "$dir/sshd_config" </dev/null >"$dir/log" 2>&1 &
    echo $! >"$peers_dir/sshd.pid"
    for p in "$port" "$kbd_port" "$partial_port" "$keyonly_port" "$notools_port"; do
      wait_port 127.0.0.1 "$p" || { stop_sshd; die "sshd: port $p does not answer (see $dir/log)"; }
    done
    sshd_bound_all "$dir/log" "$port" "$kbd_port" "$partial_port" "$keyonly_port" "$notools_port" && break
    stop_group "$peers_dir/sshd.pid"
    [[ $attempt -lt 5 ]] || { stop_sshd; die "sshd: other processes took its ports five times (see $dir/log)"; }
  done

  {
    echo "SSHD_HOST=127.0.0.1"
    echo "SSHD_PORT=$port"
    echo "SSHD_KBD_PORT=$kbd_port"
    echo "SSHD_PARTIAL_PORT=$partial_port"
    echo "SSHD_KEYONLY_PORT=$keyonly_port"
    echo "SSHD_NOTOOLS_PORT=$notools_port"
    echo "SSHD_USER=$sshd_test_user"
    echo "SSHD_PASSWORD=$sshd_test_password"
    echo "SSHD_KEY=$dir/id_ed25519"
    echo "SSHD_KEY_ENC=$dir/id_ecdsa_enc"
    echo "SSHD_KEY_PASSPHRASE=secret-passphrase"
    echo "SSHD_KEY2=$dir/id_second"
    echo "SSHD_ROOT=$dir/files"
    echo "SSHD_HOSTKEY_ED25519=$(sshd_fingerprint "$dir/host_ed25519.pub")"
    echo "SSHD_HOSTKEY_ECDSA=$(sshd_fingerprint "$dir/host_ecdsa.pub")"
  } >"$peers_dir/sshd.env.tmp"
  mv "$peers_dir/sshd.env.tmp" "$peers_dir/sshd.env"
  echo "peers: sshd ready on 127.0.0.1:$port"
}

stop_sshd() {
  stop_group "$peers_dir/sshd.pid"
  rm -f "$peers_dir/sshd.env"
  # The test files go with the peer; the keys stay for the next start.
  rm -rf "$peers_dir/sshd/files"
}
