# Sourced by the benchmarks that measure the daemon next to the reference
# server: starts scripts/run's demo (simulated Glowdeck, fake usage tool,
# a home of its own, a free port) from the tree $build and
# testing/reference_server serving the daemon's own /v1/runtime-health body
# and writing a small file every 2 s. Sets work (emptied, removed at exit),
# daemon and origin (the daemon's pid and http://host:port), ref_pid and
# ref_origin. Needs build set and the caller's working directory at the
# checkout.
for f in companion/cmd/tallymeter-display/tallymeter-display testing/glowdeck_sim/glowdeck-sim \
  testing/fake_tallymeter/bin/tallymeter-cli testing/reference_server/reference-server; do
  [ -x "$build/$f" ] || { echo "$(basename "$0"): $build/$f is not built" >&2; exit 1; }
done

work=$build/$(basename "$0")
rm -rf "$work"
mkdir -p "$work"
run_pid='' ref_pid=''
cleanup() {
  [ -z "$ref_pid" ] || { kill "$ref_pid" 2>/dev/null || true; wait "$ref_pid" 2>/dev/null || true; }
  [ -z "$run_pid" ] || { kill -TERM "$run_pid" 2>/dev/null || true; wait "$run_pid" 2>/dev/null || true; }
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

# The demo on a free port, in a home of its own (scripts/run keeps its
# state in the demo folder; HOME only keeps it out of the user's).
mkdir -p "$work/home"
env -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u TALLYMETER_BIN \
  -u TALLYMETER_DISPLAY_SERIAL_PORTS HOME=$work/home GLOWDECK_BUILD_DIR=$build GLOWDECK_DEMO_DIR=$work/demo GLOWDECK_DISABLE_LAN_SCAN=1 \
  scripts/run --api-addr 127.0.0.1:0 >"$work/run.out" 2>&1 &
run_pid=$!
endpoint=$work/demo/config/tallymeter-display/run/runtime-endpoint.json
origin='' daemon=''
for _ in $(seq 600); do
  origin=$(sed -n 's/.*"origin": *"\([^"]*\)".*/\1/p' "$endpoint" 2>/dev/null || true)
  daemon=$(sed -n 's/.*"pid": *\([0-9]*\).*/\1/p' "$endpoint" 2>/dev/null || true)
  [ -z "$origin" ] || [ -z "$daemon" ] || break
  kill -0 "$run_pid" 2>/dev/null || { cat "$work/run.out" >&2; exit 1; }
  sleep 0.2
done
[ -n "$daemon" ] || { echo "$(basename "$0"): the daemon never listened" >&2; cat "$work/run.out" >&2; exit 1; }

# The reference serves the body the daemon answers.
curl -sf -m 10 -o "$work/health.json" "$origin/v1/runtime-health"
mkfifo "$work/ref-out"
"$build/testing/reference_server/reference-server" --health-body "$work/health.json" \
  --tick-file "$work/reference-tick" >"$work/ref-out" &
ref_pid=$!
read -r ref_origin <"$work/ref-out"
curl -sf -m 10 -o /dev/null "$ref_origin/v1/runtime-health"
