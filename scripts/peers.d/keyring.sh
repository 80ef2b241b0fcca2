# Secret Service: gnome-keyring-daemon --unlock --components=secrets in its own dbus-run-session,
# with HOME and XDG_* in a folder under the peers folder. keyring.env holds DBUS_SESSION_BUS_ADDRESS
# and JYR_KEYRING_HOME.

start_keyring() { keyring_start keyring; }
stop_keyring() { keyring_stop keyring; }

# One Secret Service under a peer name of its own (its folder, pid file and NAME.env), so that
# tests can give each of two data folders a keyring of its own (scripts/peers.d/keyring-b.sh).
keyring_start() {
  local name="$1"
  command -v gnome-keyring-daemon >/dev/null || die "gnome-keyring-daemon is not installed (scripts/install-deps)"
  command -v dbus-run-session >/dev/null || die "dbus-run-session is not installed (scripts/install-deps)"
  command -v secret-tool >/dev/null || die "secret-tool is not installed (scripts/install-deps)"

  keyring_stop "$name"
  local dir="$peers_dir/$name"
  mkdir -p "$dir"/{home,data,config,cache,runtime}
  chmod 700 "$dir" "$dir/runtime"

  # setsid: the daemon and its bus get a process group of their own, which "stop" ends as a whole.
  # The password for --unlock comes on standard input; the daemon stays in the foreground so that the
  # session bus lives as long as it does.
  setsid env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
    HOME="$dir/home" XDG_DATA_HOME="$dir/data" XDG_CONFIG_HOME="$dir/config" \
    XDG_CACHE_HOME="$dir/cache" XDG_RUNTIME_DIR="$dir/runtime" \
    dbus-run-session -- bash -c 'printf "%s\n" "$DBUS_SESSION_BUS_ADDRESS" > "$1.tmp" && mv "$1.tmp" "$1"
      printf test | exec gnome-keyring-daemon --unlock --components=secrets --foreground' \
    keyring-peer "$dir/address" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$peers_dir/$name.pid"

  local address=""
  for _ in $(seq 1 100); do
    [[ -s "$dir/address" ]] && { address="$(cat "$dir/address")"; break; }
    sleep 0.1
  done
  [[ -n "$address" ]] || { keyring_stop "$name"; die "$name: no session bus after 10 s (see $dir/log)"; }

  # Ready when an item can be stored and read back.
  local ok=""
  for _ in $(seq 1 40); do
    if printf ready | DBUS_SESSION_BUS_ADDRESS="$address" timeout 5 \
      secret-tool store --label="peer probe" service jyr-peer-probe account probe 2>/dev/null &&
      [[ "$(DBUS_SESSION_BUS_ADDRESS="$address" timeout 5 secret-tool lookup service jyr-peer-probe account probe 2>/dev/null)" == ready ]]; then
      ok=1
      break
    fi
    sleep 0.25
  done
  [[ -n "$ok" ]] || { keyring_stop "$name"; die "$name: the Secret Service did not answer (see $dir/log)"; }

  printf 'DBUS_SESSION_BUS_ADDRESS=%s\nJYR_KEYRING_HOME=%s\n' "$address" "$dir/home" >"$peers_dir/$name.env.tmp"
  mv "$peers_dir/$name.env.tmp" "$peers_dir/$name.env"
  echo "peers: $name ready at $address"
}

keyring_stop() {
  local name="$1"
  stop_group "$peers_dir/$name.pid"
  rm -f "$peers_dir/$name.env"
  rm -rf "${peers_dir:?}/$name"
}
