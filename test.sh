#!/usr/bin/env bash
# Installs what the tests need, builds pelk with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit, fuzz smoke, end to end); then
# runs the end-to-end tests again against the optimised build.
set -euo pipefail
cd "$(dirname "$0")"

packages=(
  # build and unit tests
  g++ clang cmake ninja-build ccache pkg-config git jq googletest libgtest-dev libgmock-dev python3
  # peers of the build, manifest and package tests
  bubblewrap strace libarchive-tools tar rpm zsh fish bash-completion clangd binutils
  # peers of the package index tests: the packagers of the files it takes (rpmbuild is in rpm), flock
  dpkg zstd xz-utils util-linux coreutils
  # peers of the TCP and unix-socket stream tests
  socat
  # peers of the HTTP message and parser tests
  nginx-light curl
  # peers and the constant-time checks of the cryptography tests
  openssl python3-cryptography valgrind
  # a real terminal for the interactive session library's tests
  tmux
  # peers of the native package formats (deb, rpm, pacman) and of library discovery
  lintian rpmlint pacman-package-manager makepkg zstd zlib1g-dev
  # peers of the DER, PEM and X.509 tests: the system CA bundle and its reference reader
  openssl ca-certificates
  # peers of the HTTP server tests (besides curl, nginx-light and socat above): the load generator
  wrk
  # the git smart-HTTP server of the git client's tests: git http-backend behind nginx
  fcgiwrap
  # peers of the TLS client tests (besides openssl): gnutls-serv, run in a network namespace of its own
  gnutls-bin iproute2
  # the proxy of the web client tests (besides nginx-light, curl and python3 above)
  tinyproxy
  # the memory check of the index service's tests (ps)
  procps
  # the session keyring checks of confined commands (keyctl)
  keyutils
  # the linker of the test and fuzz programs
  lld
)

# Prints how long the step just finished took: wall time, and the CPU time of every
# command run so far.
step_done() {
  local times_file cpu
  times_file=$(mktemp)
  times >"$times_file"  # in this shell: a subshell has no children of its own to count
  cpu=$(tail -n 1 "$times_file")
  rm -f "$times_file"
  echo "== $1 done: ${SECONDS}s wall since start; CPU (user system) of all commands so far: $cpu"
}

tools/install-packages.sh "${packages[@]}"
step_done packages

jobs=$(nproc)
# Line tables (-g1) are all a sanitizer report needs, and compile about a third faster
# than full debug data. Both builds compile a target's sources 16 to a compiler run (unity
# builds): the sources of one program share most of their headers, GoogleTest's among
# them, and the templates those make, which are then read and made once a batch. It
# halves the processor time of both builds.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
  "${unity[@]}" -DPELK_SANITIZE=ON -DPELK_TESTS=ON
# The program as build.sh makes it, optimised and unsanitized, for the end-to-end tests
# run again at the end. It is built beside the sanitized build at the lowest priority, so
# it takes only the processor time that build and its tests leave idle (the tests wait on
# peers, sockets and child processes much of the time).
release_prefix=$PWD/build/release-prefix
release_log=$PWD/build/release-build.log
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release "${unity[@]}" -DPELK_TESTS=OFF >/dev/null
nice -n 19 cmake --build build/release -j "$jobs" >"$release_log" 2>&1 &
release_build=$!
# Whatever ends this script ends that build too, compilers included.
end_tree() {
  local child
  for child in $(pgrep -P "$1"); do end_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'end_tree "$release_build"' EXIT
cmake --build build/test -j "$jobs"
step_done build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600
step_done tests

# The end-to-end tests again, against the optimised program's installed prefix: some
# faults show only in an optimised build (an exception that never reached its handler once).
if ! wait "$release_build"; then
  cat "$release_log"
  echo "the optimised build failed" >&2
  exit 1
fi
rm -rf "$release_prefix"
cmake --install build/release --prefix "$release_prefix" >/dev/null
step_done "release build"

e2e=build/test/tests/e2e/pelk_e2e_tests
shards=$((jobs > 1 ? jobs : 2))
# Dealt out by name: gtest's own sharding variables would reach the test programs that
# the tests build and run.
mapfile -t names < <("$e2e" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
pids=()
for ((shard = 0; shard < shards; shard++)); do
  filter=""
  for ((i = shard; i < ${#names[@]}; i += shards)); do filter+="${names[$i]}:"; done
  # A command started with & gets SIGINT and SIGQUIT ignored, and under nohup SIGHUP: the
  # interruption tests send all three, and pelk leaves a signal it inherited ignored alone.
  PELK_E2E_PREFIX=$release_prefix env --default-signal=INT,HUP,QUIT "$e2e" --gtest_brief=1 --gtest_filter="$filter" \
    >"build/release-e2e.$shard.log" 2>&1 &
  pids+=($!)
done
failed=0
for shard in "${!pids[@]}"; do
  if ! wait "${pids[$shard]}"; then
    failed=1
    cat "build/release-e2e.$shard.log"
  fi
done
((failed == 0)) || { echo "end-to-end tests of the release build failed" >&2; exit 1; }
step_done "release end-to-end tests"
