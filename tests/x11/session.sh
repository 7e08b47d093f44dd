# Sourced by the window checks after their tool checks: re-runs the calling script inside a private
# session bus, then gives it fresh homes under $root, the settings of a confirmed first run
# (downloads into $root/dl), Xvfb on a free display with openbox, and the helpers below. Everything
# started and added to pids is stopped at exit, last first, each ended before the one before it is
# stopped: the program quits on its SIGTERM with its X server still there (without it, Xlib ends the
# program from inside a paint while its threads still run). A program that did not end by itself
# with status 0 fails the check, and $root is removed.
if [ -z "${LARKSPAN_X11_INNER:-}" ]; then
  export LARKSPAN_X11_INNER=1
  unset DBUS_SESSION_BUS_ADDRESS
  exec dbus-run-session -- "$0" "$@"
fi

root=$(mktemp -d /tmp/larkspan-x11.XXXXXX)
pids=()
larkspan_pid=
cleanup() {
  local status=$? quit=0 pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    pid=${pids[i]}
    kill "$pid" 2>/dev/null || true
    # longer than the program's own bound for its shut-down after SIGTERM
    for _ in $(seq 150); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$pid" 2>/dev/null || true
    if [ "$pid" = "$larkspan_pid" ]; then wait "$pid" 2>/dev/null || quit=$?; fi
  done
  if [ "$quit" != 0 ] && [ "$status" = 0 ]; then
    echo "FAIL: the program's quit ended with status $quit" >&2
    tail -n 20 "$root/larkspan.log" >&2 2>/dev/null
    status=1
  fi
  rm -rf "$root"
  exit "$status"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; tail -n 20 "$root/larkspan.log" >&2 2>/dev/null; [ -n "${LARKSPAN_X11_SHOTS:-}" ] && import -window root "$LARKSPAN_X11_SHOTS/failure.png" 2>/dev/null; exit 1; }
# waits up to $1 tenths of a second for the command after it to succeed
wait_for() { local n=$1; shift; for _ in $(seq "$n"); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done; return 1; }
shot() { [ -n "${LARKSPAN_X11_SHOTS:-}" ] && import -window root "$LARKSPAN_X11_SHOTS/$1.png" || true; }
# keeps the test server just started in the background, and sets port to the one it wrote to $root/port
await_server() { pids+=($!); wait_for 100 test -s "$root/port" || fail "no HTTP server"; port=$(cat "$root/port"); }
# the program, started and shown with its main window
start_larkspan() {
  "$program" >"$root/larkspan.log" 2>&1 &
  pids+=($!)
  larkspan_pid=$!
  wait_for 300 xdotool search --onlyvisible --name '^Larkspan$' || fail "no main window"
}

mkdir -p "$root"/{home,data,config/Larkspan,cache,runtime,www,dl}
chmod 700 "$root/runtime"
export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" XDG_CACHE_HOME="$root/cache" \
       XDG_RUNTIME_DIR="$root/runtime" QT_QPA_PLATFORM=xcb QTWEBENGINE_DISABLE_SANDBOX=1
export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-background-networking --disable-component-update --disable-sync --no-first-run --disable-domain-reliability --disable-breakpad"
# past the first run and its upgrade steps; a script may append more settings
printf '[General]\nFactoryReset=false\nFirstRunDone=true\nUpdateFrom=999999\nHttpDownloadPath=%s\n' "$root/dl" \
  > "$root/config/Larkspan/Larkspan.conf"

# the X server picks a free display and names it
exec 5> "$root/display"
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >"$root/xvfb.log" 2>&1 &
pids+=($!)
exec 5>&-
wait_for 100 test -s "$root/display" || fail "Xvfb gave no display"
export DISPLAY=":$(head -n1 "$root/display")"
openbox >"$root/openbox.log" 2>&1 &
pids+=($!)
