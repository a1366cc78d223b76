#!/usr/bin/env bash
# Installs the Debian packages Veltrim needs and builds it (Release with assertions).
# Usage: scripts/setup.sh [--no-install] [build-dir [cmake options...]]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
install=1
if [ "${1:-}" = "--no-install" ]; then install=0; shift; fi
build=${1:-"$here/build"}
[ "$#" -gt 0 ] && shift

packages=(
  build-essential cmake pkg-config ccache
  libeigen3-dev libsuitesparse-dev libopenblas0-pthread
  libimgui-dev libstb-dev libglfw3-dev libgl-dev libgl1-mesa-dri libglx-mesa0
  libtbb-dev libspdlog-dev libfmt-dev libcli11-dev libhdf5-dev hdf5-tools nlohmann-json3-dev
  libtet1.5-dev liblbfgspp-dev libtiff-dev zenity
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth x11-apps mesa-utils xdotool
  python3 python3-numpy python3-tifffile python3-h5py python3-vtk9 python3-meshio python3-dolfin
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
)

if [ "$install" = 1 ]; then
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=Release "${launcher[@]}" "$@"
cmake --build "$build" -j "$(nproc)"
