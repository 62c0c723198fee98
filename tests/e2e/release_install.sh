#!/bin/sh
# release_install.sh BUILD PREFIX CMAKE: waits for the build of BUILD that runs in the
# background (it holds BUILD/background-build.lock until it has written its exit status to
# BUILD/background-build.status), then installs it into a fresh PREFIX. A failed build
# fails this test with its log, and the release tests that need the prefix don't run.
set -eu
build=$1 prefix=$2 cmake=$3
flock "$build/background-build.lock" true
status=$(cat "$build/background-build.status" 2>/dev/null || echo "none")
if [ "$status" != 0 ]; then
  cat "$build/background-build.log" 2>/dev/null || true
  echo "the optimised build failed (status $status)" >&2
  exit 1
fi
rm -rf "$prefix"
"$cmake" --install "$build" --prefix "$prefix" >/dev/null
