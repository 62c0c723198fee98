#!/usr/bin/env bash
# Installs what the tests need, builds pelk with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit, fuzz smoke, end to end).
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
  lintian pacman-package-manager makepkg zstd zlib1g-dev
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
# than full debug data.
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
  -DPELK_SANITIZE=ON -DPELK_TESTS=ON
cmake --build build/test -j "$jobs"
step_done build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
ctest --test-dir build/test --output-on-failure -j "$jobs" --timeout 600
step_done tests
