#!/usr/bin/env bash
# Installs what is needed, builds and runs every test headless: offscreen Qt, a private session bus
# with an unlocked keyring, and fresh temporary home folders.
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
"$top/scripts/setup.sh"
"$top/scripts/build.sh" -DLARKSPAN_BUILD_TESTS=ON
build=${BUILD_DIR:-$top/build}
exec "$top/scripts/headless.sh" ctest --test-dir "$build" --output-on-failure -j "$(nproc)" --timeout 300 "$@"
