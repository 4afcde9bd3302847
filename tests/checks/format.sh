#!/usr/bin/env bash
# Every C++ file of the tree is formatted as .clang-format says.
set -euo pipefail
cd "$(dirname "$0")/../.."
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror
echo "formatted"
