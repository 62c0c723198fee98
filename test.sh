#!/usr/bin/env bash
# Installs what the tests need, builds pelk with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit, fuzz smoke, end to end), and the
# end-to-end tests again against the optimised build, in one ctest run.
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

# Memory the C library's malloc takes from the system is advised to be backed by huge
# pages where the kernel allows it (transparent huge pages, "madvise"). Compilers spend
# much of their time missing the processor's address cache on a virtual machine: this
# takes a tenth to a quarter off a sanitized compile there, and changes nothing of what
# any program does.
export GLIBC_TUNABLES=${GLIBC_TUNABLES:+$GLIBC_TUNABLES:}glibc.malloc.hugetlb=1
# GCC's collected memory is advised too, by a library preloaded into the sanitized build
# (tools/compiler_huge_pages.cpp says why): that build takes a tenth to a sixth less time
# on two cores, with the same objects. The optimised build gains nothing from it, and the
# tests run their programs as a user does.
mkdir -p build
build_preload=
if g++ -O2 -shared -fPIC -o build/compiler_huge_pages.so tools/compiler_huge_pages.cpp; then
  build_preload=$PWD/build/compiler_huge_pages.so
fi

jobs=$(nproc)
# Line tables (-g1) are all a sanitizer report needs, and compile about a third faster
# than full debug data. Both builds compile a target's sources 16 to a compiler run (unity
# builds): the sources of one program share most of their headers, GoogleTest's among
# them, and the templates those make, which are then read and made once a batch. It
# halves the processor time of both builds.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=16)
# The sanitized code is compiled at -Og: the sanitizers check what the program does, not
# how well it is optimised, and instrumented code compiles at -Og in about two thirds of
# the time -O1 takes (the cryptography keeps -O1, see networking/crypto). Faults that show
# only when optimised are the optimised build's to catch.
#
# The program as build.sh makes it, optimised and unsanitized, installed into a prefix of
# its own: the end-to-end tests run against it too (labelled release), as tests of the
# same ctest run, since some faults show only in an optimised build (an exception that
# never reached its handler once). It is built in the background at the lowest priority,
# taking only the processor time that the sanitized build and then the tests leave idle;
# the release tests wait for it (the test release_install waits on the lock the build
# holds, then installs it).
release_build_dir=$PWD/build/release
release_prefix=$PWD/build/release-prefix
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS="-Og" -DCMAKE_CXX_FLAGS_DEBUG="-g1" \
  "${unity[@]}" -DPELK_SANITIZE=ON -DPELK_TESTS=ON \
  -DPELK_E2E_RELEASE_PREFIX="$release_prefix" -DPELK_E2E_RELEASE_BUILD="$release_build_dir"
cmake -S . -B "$release_build_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release "${unity[@]}" -DPELK_TESTS=OFF >/dev/null
rm -f "$release_build_dir/background-build.status"
exec 9>"$release_build_dir/background-build.lock"
flock 9
(
  status=0
  nice -n 19 cmake --build "$release_build_dir" -j "$jobs" >"$release_build_dir/background-build.log" 2>&1 || status=$?
  echo "$status" >"$release_build_dir/background-build.status"
) &
release_build=$!
exec 9>&-  # the build alone holds the lock now
# Whatever ends this script ends that build too, compilers included.
end_tree() {
  local child
  for child in $(pgrep -P "$1"); do end_tree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'end_tree "$release_build"' EXIT
LD_PRELOAD=$build_preload cmake --build build/test -j "$jobs"
step_done build

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1
# Twice as many tests at once as there are cores: a test spends much of its time waiting
# (on a time-out, a limit, a peer, a child), and another takes the core it leaves idle.
# One more for release_install, which only waits until the optimised build is done.
# The interruption tests send SIGINT, SIGQUIT and SIGHUP, and pelk leaves a signal it
# inherited ignored alone: whoever started this script (nohup, a background job) gets no
# say in them.
env --default-signal=INT,HUP,QUIT ctest --test-dir build/test --output-on-failure -j $((2 * jobs + 1)) --timeout 600
step_done tests
wait "$release_build"
trap - EXIT
