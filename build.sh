#!/usr/bin/env bash
# Installs what pelk needs, builds it in release mode, installs it into a prefix
# (PREFIX, default ./_prefix) and builds and runs the example workspace with it.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
prefix=${PREFIX:-$root/_prefix}

tools/install-packages.sh g++ cmake ninja-build ccache pkg-config git bubblewrap tar

# A target's sources are compiled 16 to a compiler run (a unity build), which halves the
# time of a fresh build; test.sh builds the same way.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPELK_TESTS=OFF \
  -DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16 -DCMAKE_INSTALL_PREFIX="$prefix"
cmake --build build/release
cmake --install build/release
echo "pelk installed into $prefix"

if [[ -x "$prefix/bin/pelk" && -f examples/workspace/package.cpp ]]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  cp -r examples/workspace/. "$work/"
  (cd "$work" && "$prefix/bin/pelk" build && ./.pelk/build/hello/hello && "$prefix/bin/pelk" test)
fi
