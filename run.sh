#!/usr/bin/env bash
# Sets up, builds and starts Pelmo.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/deps.sh
pelmo_install_deps
[ -f build/release/build.ninja ] || cmake --preset release >/dev/null
cmake --build --preset release -j "$(nproc)" --target pelmo
exec build/release/pelmo "$@"
