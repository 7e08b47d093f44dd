#!/usr/bin/env bash
# Runs a command in the headless test environment: fresh home folders, offscreen Qt, a private
# session bus and an unlocked keyring on it.
set -euo pipefail
if [ -z "${LARKSPAN_HEADLESS_INNER:-}" ]; then
  root=$(mktemp -d /tmp/larkspan-test.XXXXXX)
  trap 'rm -rf "$root"' EXIT
  mkdir -p "$root/home" "$root/data" "$root/config" "$root/cache" "$root/runtime"
  chmod 700 "$root/runtime"
  export HOME="$root/home" XDG_DATA_HOME="$root/data" XDG_CONFIG_HOME="$root/config" \
         XDG_CACHE_HOME="$root/cache" XDG_RUNTIME_DIR="$root/runtime"
  export QT_QPA_PLATFORM=offscreen QTWEBENGINE_DISABLE_SANDBOX=1
  export QTWEBENGINE_CHROMIUM_FLAGS="--disable-gpu --disable-background-networking --disable-component-update --disable-sync --no-first-run --disable-domain-reliability --disable-breakpad"
  export LARKSPAN_HEADLESS_INNER=1
  unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
  dbus-run-session -- "$0" "$@"
  exit $?
fi
# inside the private bus: an unlocked keyring for the secret-service tests
if command -v gnome-keyring-daemon >/dev/null; then
  eval "$(echo -n larkspan-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
fi
# the keyring daemon ends with the private bus
exec "$@"
