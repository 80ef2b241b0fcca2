# ssh-agent peers for the agent logins. Two agents, each in its own process group:
#   AGENT_SOCK        holds, in this order: a key added with "ssh-add -c" whose every signature the
#                     agent refuses (its confirmation program always says no), a plain key, and an
#                     OpenSSH certificate of that plain key. Both keys are authorized on the sshd peer.
#   AGENT_EMPTY_SOCK  holds no keys.
# agent.env also holds AGENT_CONFIRM_KEY and AGENT_PLAIN_KEY (the public key files).

start_agent() {
  command -v ssh-agent >/dev/null || die "ssh-agent is not installed (scripts/install-deps)"
  stop_agent
  local dir="$peers_dir/agent"
  mkdir -p "$dir"
  chmod 755 "$dir"
  [[ -f "$dir/id_confirm" ]] || ssh-keygen -q -t ed25519 -N "" -C "confirm" -f "$dir/id_confirm"
  [[ -f "$dir/id_plain" ]] || ssh-keygen -q -t ed25519 -N "" -C "plain" -f "$dir/id_plain"
  [[ -f "$dir/ca" ]] || ssh-keygen -q -t ed25519 -N "" -C "ca" -f "$dir/ca"
  [[ -f "$dir/id_plain-cert.pub" ]] || ssh-keygen -q -s "$dir/ca" -I plain -n jyrtest "$dir/id_plain.pub" 2>/dev/null
  cat "$dir/id_confirm.pub" "$dir/id_plain.pub" >"$dir/authorized_keys"
  chmod 644 "$dir/authorized_keys" "$dir"/*.pub
  chmod 600 "$dir/id_confirm" "$dir/id_plain" "$dir/ca"

  local sock="$dir/agent.sock" empty="$dir/empty.sock"
  rm -f "$sock" "$empty"
  # The confirmation program of "ssh-add -c" keys always refuses.
  setsid env DISPLAY=:jyr-none SSH_ASKPASS=/bin/false SSH_ASKPASS_REQUIRE=force \
    ssh-agent -D -a "$sock" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$peers_dir/agent.pid"
  setsid ssh-agent -D -a "$empty" </dev/null >"$dir/empty.log" 2>&1 &
  echo $! >"$peers_dir/agent-empty.pid"
  for _ in $(seq 1 100); do
    [[ -S "$sock" && -S "$empty" ]] && break
    sleep 0.1
  done
  [[ -S "$sock" && -S "$empty" ]] || { stop_agent; die "agent: no socket after 10 s (see $dir/log)"; }
  SSH_AUTH_SOCK="$sock" ssh-add -q -c "$dir/id_confirm" 2>/dev/null || { stop_agent; die "agent: ssh-add -c failed"; }
  SSH_AUTH_SOCK="$sock" ssh-add -q "$dir/id_plain" 2>/dev/null || { stop_agent; die "agent: ssh-add failed"; }

  {
    echo "AGENT_SOCK=$sock"
    echo "AGENT_EMPTY_SOCK=$empty"
    echo "AGENT_CONFIRM_KEY=$dir/id_confirm.pub"
    echo "AGENT_PLAIN_KEY=$dir/id_plain.pub"
  } >"$peers_dir/agent.env.tmp"
  mv "$peers_dir/agent.env.tmp" "$peers_dir/agent.env"
  echo "peers: agent ready at $sock"
}

stop_agent() {
  stop_group "$peers_dir/agent.pid"
  stop_group "$peers_dir/agent-empty.pid"
  rm -f "$peers_dir/agent.env" "$peers_dir/agent/agent.sock" "$peers_dir/agent/empty.sock"
}
