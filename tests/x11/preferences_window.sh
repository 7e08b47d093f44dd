#!/usr/bin/env bash
# The preferences window on a real X server: the desktop entry's --preferences action opens it,
# each toolbar item shows its pane, and a download folder chosen in its folder dialog and a
# concurrency limit of 1 set on its slider hold for the next downloads: both files land in the
# new folder, the second starting only when the first is done. Self-contained like
# new_transfer_window.sh. Screenshots stay in $LARKSPAN_X11_SHOTS when set.
# Usage: tests/x11/preferences_window.sh <build dir>
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
program="$build/src/app/larkspan"
[ -x "$program" ] || { echo "no program at $program" >&2; exit 2; }
for tool in Xvfb openbox xdotool import python3 sqlite3 dbus-run-session; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool missing" >&2; exit 0; }
done

. "$(dirname "$0")/session.sh"
visible() { xdotool search --onlyvisible --name "$1"; }
status_of() { sqlite3 "$root/data/Larkspan/tasks.sqlite" "select status from Task where urlString like '%/$1'" 2>/dev/null; }
mkdir -p "$root/new folder"
echo "MaxConcurrentTasks=5" >> "$root/config/Larkspan/Larkspan.conf"

# two files from a slow server (about 80 kB/s), so that the first still runs when the second comes,
# however long a busy machine takes to bring up the second new-transfer window
head -c 1600000 /dev/urandom > "$root/www/a.bin"
head -c 400000 /dev/urandom > "$root/www/b.bin"
python3 - "$root/www" "$root/port" >"$root/http.log" 2>&1 <<'PY' &
import http.server, os, sys, time
folder = sys.argv[1]
class Slow(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self): self.answer(False)
    def do_GET(self): self.answer(True)
    def answer(self, body):
        data = open(os.path.join(folder, os.path.basename(self.path)), "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if body:
            for i in range(0, len(data), 20000):
                try:
                    self.wfile.write(data[i:i + 20000]); self.wfile.flush()
                except OSError:
                    return
                time.sleep(0.25)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
open(sys.argv[2], "w").write(str(server.server_address[1]))
server.serve_forever()
PY
await_server

start_larkspan

# the desktop entry's action, handed over to the running program
"$program" --preferences >>"$root/larkspan.log" 2>&1 || fail "--preferences launch failed"
wait_for 100 visible '^General$' || fail "--preferences opened no window"
win=$(visible '^General$' | head -n1)
shot general
# each toolbar item (left to right) shows its pane, titled by it
x=0
for pane in "UI Settings" Remote P2P System General; do
  case "$pane" in "UI Settings") x=110 ;; Remote) x=183 ;; P2P) x=235 ;; System) x=286 ;; General) x=35 ;; esac
  xdotool mousemove --window "$win" $x 25 click 1
  wait_for 50 visible "^$pane\$" || fail "the toolbar gave no $pane pane"
  shot "pane-$pane"
done

# the download folder: its menu, "Choose Folder...", a path typed into the folder dialog
xdotool mousemove --window "$win" 305 84 click 1
sleep 0.5
xdotool mousemove --window "$win" 255 110 click 1
wait_for 50 visible '^Choose a Download Folder$' || fail "no folder dialog"
# slowly: the dialog's completer pops up while the path is typed
xdotool type --delay 60 "$root/new folder"
sleep 0.5
xdotool key Return
wait_for 50 sh -c "! xdotool search --onlyvisible --name '^Choose a Download Folder\$'" || fail "the folder dialog stayed"
wait_for 50 grep -qxF "HttpDownloadPath=$root/new folder" "$root/config/Larkspan/Larkspan.conf" || fail "the folder was not stored"
# the concurrency slider down to 1
xdotool mousemove --window "$win" 278 168 click 1
xdotool key Home
wait_for 50 grep -qx "MaxConcurrentTasks=1" "$root/config/Larkspan/Larkspan.conf" || fail "the limit was not stored"
shot changed

# two downloads through the new-transfer window
for f in a b; do
  "$program" --new-transfer >>"$root/larkspan.log" 2>&1
  wait_for 100 visible '^New Transfer$' || fail "no new-transfer window"
  nt=$(visible '^New Transfer$' | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$nt")"
  xdotool mousemove $((X + WIDTH / 2)) $((Y + HEIGHT / 2)) click 1
  xdotool type --delay 5 "http://127.0.0.1:$port/$f.bin"
  xdotool mousemove $((X + WIDTH - 58)) $((Y + HEIGHT - 24)) click 1
  wait_for 100 sh -c "! xdotool search --onlyvisible --name '^New Transfer\$'" || fail "Start left the window open"
  wait_for 100 test -n "$(status_of $f.bin)" || fail "no record of $f.bin"
done
# while a.bin runs, b.bin waits (the limit of 1); then b.bin runs too
[ "$(status_of a.bin)" = 1 ] || fail "a.bin is not running: $(status_of a.bin)"
[ "$(status_of b.bin)" != 1 ] || fail "b.bin runs beside a.bin"
wait_for 600 test -f "$root/new folder/b.bin" -a -f "$root/new folder/a.bin" || fail "the files did not land in the new folder"
cmp -s "$root/www/a.bin" "$root/new folder/a.bin" && cmp -s "$root/www/b.bin" "$root/new folder/b.bin" || fail "downloaded files differ"
[ -z "$(ls -A "$root/dl")" ] || fail "something landed in the old folder"
shot downloaded
echo "PASS: --preferences opens the window, each pane shows, and the chosen folder and the limit of 1 hold for the next downloads"
