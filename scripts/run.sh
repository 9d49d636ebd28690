#!/usr/bin/env bash
# Installs what is missing, builds, and starts Glintra; image files given here are opened with it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh"
exec "$root/build/bin/glintra" "$@"
