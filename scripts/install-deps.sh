#!/usr/bin/env bash
# Installs the Debian packages Glintra needs to build, run and test. Idempotent: does nothing when all are present.
set -euo pipefail

packages=(
  cmake g++ ninja-build pkg-config git
  qt6-base-dev qt6-declarative-dev qt6-svg-dev qt6-tools-dev-tools
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-window qml6-module-qtquick-dialogs qml6-module-qtquick-templates
  qml6-module-qt-labs-folderlistmodel qml6-module-qtqml-workerscript qml6-module-qttest
  qml6-module-qtquick-shapes qml6-module-qt-labs-platform
  qcoro-qt6-dev
  libvips-dev libvips-tools
  libopenblas-openmp-dev libdnnl-dev libhwy-dev nlohmann-json3-dev libpcre2-dev
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-dev clang-format
  apertium apertium-eng-spa lttoolbox-dev apertium-dev libxml2-dev libicu-dev
  xvfb xauth imagemagick
)

# One dpkg query for all of them (a query per package, or apt, costs seconds on every launch).
declare -A present=()
while read -r name status; do
  [ "$status" = ii ] && present[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [ -n "${present[$p]:-}" ] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo_cmd=()
[ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
