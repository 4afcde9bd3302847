#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, ASan, UBSan) and runs one: the hostile drive's
# (the default), the file-system readers' (dos_volume_fuzz), the DAT reader's (dat_fuzz) or the
# ATX reader's (atx_fuzz).
# Usage: fuzz/run.sh [SECONDS] [TARGET]   (default 600 and hostile_drive_fuzz; the corpus is kept
# in build/fuzz/corpus, or build/fuzz/corpus-TARGET for another target)
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/deps.sh
PELMO_PACKAGES+=(clang)
pelmo_install_deps
seconds=${1:-600}
target=${2:-hostile_drive_fuzz}
build=build/fuzz
corpus=$build/corpus
[ "$target" = hostile_drive_fuzz ] || corpus=$build/corpus-$target
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DPELMO_FUZZ=ON -DPELMO_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target "$target"
mkdir -p "$corpus"
"$build/fuzz/$target" -max_total_time="$seconds" -max_len=65536 "$corpus"
