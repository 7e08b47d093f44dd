#!/usr/bin/env bash
# Installs what is needed, builds and starts Larkspan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
BUILD_TARGET=larkspan "$top/scripts/build.sh"
build=${BUILD_DIR:-$top/build}
"$top/scripts/install-desktop-entry.sh" "$build/src/app/larkspan"
exec "$build/src/app/larkspan" "$@"
