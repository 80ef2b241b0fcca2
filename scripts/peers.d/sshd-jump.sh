# A second OpenSSH sshd on loopback, the jump host, with its own host key and configuration under
# the peers folder. It logs in the sshd peer's test user (made idempotently here too) by password
# or by the sshd peer's key files (authorized here from the same folder), and listens on two ports:
#   JUMP_PORT             forwards direct-tcpip channels
#   JUMP_NOFORWARD_PORT   refuses every forwarding (AllowTcpForwarding no)
# sshd-jump.env also holds JUMP_HOST, JUMP_USER, JUMP_PASSWORD and JUMP_HOSTKEY (its fingerprint).

start_sshd_jump() {
  # The user and key helpers live with the sshd peer.
  # shellcheck source=/dev/null
  source "$root/scripts/peers.d/sshd.sh"
  stop_sshd_jump
  sshd_prepare sshd-jump
  local dir="$peers_dir/sshd-jump"
  mkdir -p "$dir"
  sshd_keygen "$dir/host_ed25519" ed25519 ""
  chmod 600 "$dir/host_ed25519"
  local port noforward_port attempt p
  for attempt in 1 2 3 4 5; do
    port="$(free_port)"
    noforward_port="$(free_port)"
    cat >"$dir/sshd_config" <<CONF
ListenAddress 127.0.0.1:$port
ListenAddress 127.0.0.1:$noforward_port
HostKey $dir/host_ed25519
PidFile $dir/sshd.pid
AuthorizedKeysFile $peers_dir/sshd/authorized_keys $peers_dir/agent/authorized_keys
StrictModes no
UsePAM yes
PermitRootLogin no
AllowUsers $sshd_test_user
PasswordAuthentication yes
KbdInteractiveAuthentication yes
AllowTcpForwarding yes
MaxSessions 100
MaxStartups 100:30:200
PrintMotd no
LogLevel VERBOSE
Match LocalPort $noforward_port
  AllowTcpForwarding no
CONF
    /usr/sbin/sshd -t -f "$dir/sshd_config" || die "sshd-jump: the configuration is refused"
    setsid /usr/sbin/sshd -D -e -f "$dir/sshd_config" </dev/null >"$dir/log" 2>&1 &
    echo $! >"$peers_dir/sshd-jump.pid"
    for p in "$port" "$noforward_port"; do
      wait_port 127.0.0.1 "$p" || { stop_sshd_jump; die "sshd-jump: port $p does not answer (see $dir/log)"; }
    done
    sshd_bound_all "$dir/log" "$port" "$noforward_port" && break
    stop_group "$peers_dir/sshd-jump.pid"
    [[ $attempt -lt 5 ]] || { stop_sshd_jump; die "sshd-jump: other processes took its ports five times (see $dir/log)"; }
  done
  {
    echo "JUMP_HOST=127.0.0.1"
    echo "JUMP_PORT=$port"
    echo "JUMP_NOFORWARD_PORT=$noforward_port"
    echo "JUMP_USER=$sshd_test_user"
    echo "JUMP_PASSWORD=$sshd_test_password"
    echo "JUMP_HOSTKEY=$(sshd_fingerprint "$dir/host_ed25519.pub")"
  } >"$peers_dir/sshd-jump.env.tmp"
  mv "$peers_dir/sshd-jump.env.tmp" "$peers_dir/sshd-jump.env"
  echo "peers: sshd-jump ready on 127.0.0.1:$port"
}

stop_sshd_jump() {
  stop_group "$peers_dir/sshd-jump.pid"
  rm -f "$peers_dir/sshd-jump.env"
}
