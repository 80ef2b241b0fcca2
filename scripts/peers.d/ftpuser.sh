# The local login of the FTP test servers: the system user "jyrftp" with a fixed test password,
# made once and kept (useradd when missing; the password is set again on every start). vsftpd
# logs it in through PAM; proftpd through a password file of its own with the same name, id and
# password. ftpuser.env holds FTP_USER, FTP_PASSWORD, FTP_UID and FTP_GID.
#
# Other peers source this file and call ensure_ftp_user, which sets those four variables.

ensure_ftp_user() {
  FTP_USER=jyrftp
  FTP_PASSWORD=jyr-ftp-test
  local sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  (
    # One lock for the whole machine: every tree and worktree shares the user.
    flock 9
    if ! getent passwd "$FTP_USER" >/dev/null; then
      "${sudo_cmd[@]}" useradd --system --no-create-home --home-dir / --shell /bin/bash "$FTP_USER" ||
        exit 1
    fi
    # vsftpd enters the home folder before local_root.
    [[ "$(getent passwd "$FTP_USER" | cut -d: -f6)" == / ]] || "${sudo_cmd[@]}" usermod --home / "$FTP_USER" || exit 1
    printf '%s:%s\n' "$FTP_USER" "$FTP_PASSWORD" | "${sudo_cmd[@]}" chpasswd || exit 1
  ) 9>/tmp/jyr-ftpuser.lock || die "ftpuser: cannot make the local user $FTP_USER"
  FTP_UID="$(id -u "$FTP_USER")"
  FTP_GID="$(id -g "$FTP_USER")"
}

# A folder the FTP user owns and can write, under the peers folder. The folders above it must
# let the user through, so each of them gets o+x.
make_ftp_root() {
  local dir="$1"
  mkdir -p "$dir"
  chown "$FTP_UID:$FTP_GID" "$dir"
  chmod 755 "$dir"
  local up
  up="$(dirname "$dir")"
  while [[ "$up" != / ]]; do
    chmod o+x "$up" 2>/dev/null || true
    up="$(dirname "$up")"
  done
}

start_ftpuser() {
  ensure_ftp_user
  printf 'FTP_USER=%s\nFTP_PASSWORD=%s\nFTP_UID=%s\nFTP_GID=%s\n' "$FTP_USER" "$FTP_PASSWORD" "$FTP_UID" "$FTP_GID" \
    >"$peers_dir/ftpuser.env.tmp"
  mv "$peers_dir/ftpuser.env.tmp" "$peers_dir/ftpuser.env"
  echo "peers: ftpuser $FTP_USER ready"
}

stop_ftpuser() {
  # The user stays: it is made once for every tree.
  rm -f "$peers_dir/ftpuser.env"
}
