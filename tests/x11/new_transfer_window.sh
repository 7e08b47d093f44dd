#!/usr/bin/env bash
# The new-transfer window on a real X server: the desktop entry's --new-transfer action opens it,
# it follows a drag of its body, a link typed into it with xdotool and Start download the file
# from a local server (SHA-256 checked), and the main window's New Transfer button opens it again.
# Self-contained (session.sh): its own Xvfb (-displayfd), openbox, session bus and homes; every wait
# is bounded; everything it starts is stopped. Screenshots stay in $LARKSPAN_X11_SHOTS when set.
# Usage: tests/x11/new_transfer_window.sh <build dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
program="$build/src/app/larkspan"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 2; }
for tool in Xvfb openbox xdotool import python3 dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing" >&2; exit 0; }
done

. "$(dirname "$0")/session.sh"

# the file to download, from a server on a port of its own choosing
head -c 3000000 /dev/urandom > "$root/www/file.bin"
want=$(sha256sum "$root/www/file.bin" | cut -d' ' -f1)
python3 - "$root/www" "$root/port" >"$root/http.log" 2>&1 <<'PY' &
import functools, http.server, sys
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
open(sys.argv[2], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
await_server

start_larkspan
shot main

# the desktop entry's action, handed over to the running program
"$program" --new-transfer >>"$root/larkspan.log" 2>&1 || fail "--new-transfer launch failed"
wait_for 100 xdotool search --onlyvisible --name '^New Transfer$' || fail "--new-transfer opened no window"
win=$(xdotool search --onlyvisible --name '^New Transfer$' | head -n1)
shot new-transfer
eval "$(xdotool getwindowgeometry --shell "$win")"
# dragged by its body (the top row), up and to the right; never above the screen's top. On a
# busy machine the window may be shown before it takes the pointer: a drag it did not follow is
# made again, twice at most.
x0=$X y0=$Y
drag() {
  xdotool mousemove $((x0 + 60)) $((y0 + 14)) mousedown 1
  for d in 10 20 30 40 50 60; do xdotool mousemove $((x0 + 60 + d)) $((y0 + 14 - d)); sleep 0.05; done
  xdotool mouseup 1
}
moved() { eval "$(xdotool getwindowgeometry --shell "$win")"; [ "$X" -gt "$x0" ] && [ "$Y" -lt "$y0" ] && [ "$Y" -ge 0 ]; }
drag
wait_for 50 moved || { drag; wait_for 50 moved; } || { drag; wait_for 50 moved; } ||
  fail "the window did not follow a drag of its body ($x0,$y0 -> $X,$Y)"
eval "$(xdotool getwindowgeometry --shell "$win")"
# click into the links field, type, then Start at the bottom right
xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
xdotool type --delay 5 "http://127.0.0.1:$port/file.bin"
shot typed
xdotool mousemove $((X + WIDTH - 58)) $((Y + HEIGHT - 24)) click 1
wait_for 100 sh -c "! xdotool search --onlyvisible --name '^New Transfer\$'" || fail "Start left the window open"
wait_for 600 test -f "$root/dl/file.bin" || fail "nothing downloaded"
wait_for 300 sh -c "[ \"\$(sha256sum '$root/dl/file.bin' | cut -d' ' -f1)\" = '$want' ]" || fail "downloaded file differs"
shot downloaded

# the main window's own New Transfer button opens it too, empty
main=$(xdotool search --onlyvisible --name '^Larkspan$' | head -n1)
xdotool windowactivate --sync "$main" 2>/dev/null || true
xdotool mousemove --window "$main" 50 39 click 1
wait_for 100 xdotool search --onlyvisible --name '^New Transfer$' || fail "the New Transfer button opened no window"
shot button
echo "PASS: --new-transfer and the button open the window, it drags by its body, the typed link downloaded ($want)"
