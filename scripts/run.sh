#!/usr/bin/env bash
# Installs what is needed, builds and starts Larkspan.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" -DLARKSPAN_BUILD_TESTS=OFF
build=${BUILD_DIR:-$top/build}
[ -x "$build/src/app/larkspan-install-desktop" ] && "$build/src/app/larkspan-install-desktop" || true
exec "$build/src/app/larkspan" "$@"
