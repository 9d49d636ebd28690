#!/usr/bin/env bash
# Installs what is missing, builds, and starts Glintra; image files given here are opened with it.
# When no model folder of a mode is in resources/ (or resources/Models/), a stand-in with random
# weights in the published format is written there first, so the application works end to end
# (its descriptions are then meaningless). Real checkpoint folders put in the same place are used
# instead, unchanged.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# Only the application and the model-folder writer: tests and benchmarks wait for test.sh.
"$root/scripts/build.sh" glintra make-model-folder
standIn() { # size folder
  if [ ! -d "$root/resources/$2" ] && [ ! -d "$root/resources/Models/$2" ]; then
    echo "No $2 model folder in resources/: writing a stand-in with random weights."
    "$root/build/bin/make-model-folder" --size "$1" "$root/resources/$2"
  fi
}
standIn lite smol-500m-4bit
standIn power smol-2.2b-4bit-instruct
exec "$root/build/bin/glintra" "$@"
