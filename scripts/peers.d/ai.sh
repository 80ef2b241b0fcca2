# AI service stand-ins: an Anthropic Messages server and an OpenAI-compatible chat-completions
# server (tests/peers/node/ai, TypeScript on Node's http server, compiled here with the providers'
# SDK types from npm, which also check every request). Both answer plain http on 127.0.0.1, each
# on a free port, scripted per test (see server.mts). ai.env holds AI_ANTHROPIC_URL and
# AI_OPENAI_URL (http://127.0.0.1:PORT) and AI_LOG (every request and answer, one JSON line each).

start_ai() {
  local node_root="$root/tests/peers/node"
  [[ -x "$node_root/node_modules/.bin/tsc" ]] || die "the AI stand-ins are not installed (scripts/install-deps runs npm ci in tests/peers/node)"
  stop_ai
  local dir="$peers_dir/ai" a_port o_port
  mkdir -p "$dir"
  # The compiled server imports the SDKs and the compiler from the package folder.
  ln -sfn "$node_root/node_modules" "$dir/node_modules"
  "$node_root/node_modules/.bin/tsc" -p "$node_root/ai" --outDir "$dir/js" >"$dir/tsc.log" 2>&1 ||
    die "ai: the stand-ins do not compile against the SDK types (see $dir/tsc.log)"
  a_port="$(free_port)"
  o_port="$(free_port)"
  while [[ "$o_port" == "$a_port" ]]; do o_port="$(free_port)"; done
  : >"$dir/requests.log"
  setsid node "$dir/js/server.mjs" "$node_root" "$a_port" "$o_port" "$dir/requests.log" </dev/null >"$dir/log" 2>&1 &
  echo $! >"$peers_dir/ai.pid"
  wait_port 127.0.0.1 "$o_port" 300 || { stop_ai; die "ai: no answer on port $o_port (see $dir/log)"; }
  wait_port 127.0.0.1 "$a_port" 50 || { stop_ai; die "ai: no answer on port $a_port (see $dir/log)"; }
  printf 'AI_ANTHROPIC_URL=http://127.0.0.1:%s\nAI_OPENAI_URL=http://127.0.0.1:%s\nAI_LOG=%s\n' \
    "$a_port" "$o_port" "$dir/requests.log" >"$peers_dir/ai.env.tmp"
  mv "$peers_dir/ai.env.tmp" "$peers_dir/ai.env"
  echo "peers: ai ready on ports $a_port and $o_port"
}

stop_ai() {
  stop_group "$peers_dir/ai.pid"
  rm -f "$peers_dir/ai.env"
  rm -rf "$peers_dir/ai"
}
