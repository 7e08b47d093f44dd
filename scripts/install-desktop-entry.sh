#!/usr/bin/env bash
# Installs Larkspan's desktop entry and icon for this user, so that the desktop opens larkspan://,
# magnet and ed2k links and .torrent files with it, and the browser extension's helper beside the
# program for this user's Firefox, Chromium and Google Chrome. Usage: install-desktop-entry.sh
# [program path]
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=${1:-${BUILD_DIR:-$top/build}/src/app/larkspan}
data=${XDG_DATA_HOME:-$HOME/.local/share}
apps="$data/applications"
icons="$data/icons/hicolor/scalable/apps"
mkdir -p "$apps" "$icons"
# The program as one word of an Exec= line, as the freedesktop Desktop Entry standard writes it: quoted
# only when it holds a reserved character; inside the quotes " ` $ and \ take a backslash, then
# the value's own escaping doubles every backslash; % is doubled.
exec_word() {
  local word=${1//%/%%}
  local reserved='[[:space:]"'"'"'\\><~|&;$*?#()`]'
  if [[ $word =~ $reserved ]]; then
    word=${word//\\/\\\\}
    word=${word//\"/\\\"}
    word=${word//\`/\\\`}
    word=${word//\$/\\\$}
    word="\"$word\""
    word=${word//\\/\\\\}
  fi
  printf '%s' "$word"
}
# The entry names the program by its full path when it is not on PATH.
if command -v larkspan >/dev/null 2>&1 && [ "$(command -v larkspan)" = "$program" ]; then
  word=larkspan
else
  word=$(exec_word "$program")
fi
while IFS= read -r line; do
  [[ $line == Exec=larkspan* ]] && line="Exec=${word}${line#Exec=larkspan}"
  printf '%s\n' "$line"
done < "$top/resources/larkspan.desktop" > "$apps/larkspan.desktop.new"
mv "$apps/larkspan.desktop.new" "$apps/larkspan.desktop"
cp "$top/resources/icons/larkspan.svg" "$icons/larkspan.svg"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps" >/dev/null 2>&1 || true
fi
if command -v xdg-mime >/dev/null 2>&1; then
  for type in x-scheme-handler/larkspan x-scheme-handler/magnet x-scheme-handler/ed2k application/x-bittorrent; do
    xdg-mime default larkspan.desktop "$type" >/dev/null 2>&1 || true
  done
fi

# The helper's manifest for each browser, as the System pane of the Preferences writes it: the
# helper by its absolute path, and only our extension.
host="$(dirname "$program")/larkspan-browser-host"
id_of() { sed -n "s/^set($1 \"\(.*\)\")\$/\1/p" "$top/browser/BrowserIds.cmake"; }
if [ -x "$host" ]; then
  host="$(cd "$(dirname "$host")" && pwd)/larkspan-browser-host"
  name=$(id_of LARKSPAN_BROWSER_HOST_NAME)
  json_path=${host//\\/\\\\}
  json_path=${json_path//\"/\\\"}
  manifest() { # file, key of the allowed extensions, the extension
    mkdir -p "$(dirname "$1")"
    printf '{\n  "name": "%s",\n  "description": "Larkspan: downloads handed over by its browser extension",\n  "path": "%s",\n  "type": "stdio",\n  "%s": ["%s"]\n}\n' \
      "$name" "$json_path" "$2" "$3" > "$1.new"
    mv "$1.new" "$1"
  }
  config=${XDG_CONFIG_HOME:-$HOME/.config}
  manifest "$HOME/.mozilla/native-messaging-hosts/$name.json" allowed_extensions "$(id_of LARKSPAN_FIREFOX_EXTENSION_ID)"
  for browser in chromium google-chrome; do
    manifest "$config/$browser/NativeMessagingHosts/$name.json" allowed_origins \
      "chrome-extension://$(id_of LARKSPAN_CHROME_EXTENSION_ID)/"
  done
else
  echo "$host is missing: the browser extension's helper is not installed (build the target larkspan)" >&2
fi
