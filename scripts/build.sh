#!/usr/bin/env bash
# Installs what is missing and builds Glintra into build/: the targets named here, or everything.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# Once configured, the build itself re-runs CMake when a CMakeLists.txt changes.
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build --target "$@"
else
  cmake --build build
fi
