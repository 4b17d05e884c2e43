#!/bin/sh
# Stands in for this program's `install-update` in the update job tests.
# The job starts it with the real argument vector and HOME set to the
# test's home; it records what it was given and replays the output the test
# left in $HOME/fake-install-update/:
#   stdout, stderr  written to the two streams, in that order
#   exit            the exit status (0 when missing)
#   hold            when present, waits (at most 60 s) until "release" exists
#   linger          when present, leaves a helper behind that keeps both
#                   streams open for 120 s
# and appends one line to "runs" per start; "pid" holds its process id.
dir="$HOME/fake-install-update"
echo run >> "$dir/runs"
echo $$ > "$dir/pid"
printf '%s\n' "$@" > "$dir/args"
printf 'GLOWDECK_UPDATE_PARENT_PAUSED=%s\nHOME=%s\n' "${GLOWDECK_UPDATE_PARENT_PAUSED:-}" "$HOME" > "$dir/env"
if [ -f "$dir/hold" ]; then
  i=0
  while [ ! -f "$dir/release" ] && [ "$i" -lt 1200 ]; do
    sleep 0.05
    i=$((i + 1))
  done
fi
if [ -f "$dir/linger" ]; then
  sleep 120 &
fi
[ -f "$dir/stdout" ] && cat "$dir/stdout"
[ -f "$dir/stderr" ] && cat "$dir/stderr" >&2
status=0
[ -f "$dir/exit" ] && status=$(cat "$dir/exit")
exit "$status"
