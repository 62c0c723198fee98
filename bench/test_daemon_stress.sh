#!/usr/bin/env bash
# `pelk test` of a tests project whose test leaves a daemon behind (a double fork, a
# session of its own, descriptors 0 to 2 closed) and passes at once, run again and again
# while busy loops keep every core loaded: counts the runs after which the daemon still
# ran once pelk had returned. Any such run fails the script.
#
#   bench/test_daemon_stress.sh [--pelk PROGRAM] [--runs N] [--load K]
#
# PROGRAM defaults to build/test/pelk, N to 100, K (busy loops) to twice the cores.
set -euo pipefail

pelk=build/test/pelk
runs=100
load=$(($(nproc) * 2))
while (($#)); do
  case $1 in
    --pelk) pelk=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --load) load=$2; shift 2 ;;
    *) echo "usage: $0 [--pelk PROGRAM] [--runs N] [--load K]" >&2; exit 2 ;;
  esac
done
pelk=$(realpath "$pelk")

work=$(mktemp -d)
loads=()
finish() {
  for pid in "${loads[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap finish EXIT
trap 'exit 130' INT TERM

mkdir -p "$work/src" "$work/tests/src"
echo 'int library_value() { return 1; }' >"$work/src/library.cpp"
cat >"$work/package.json" <<'JSON'
{"schema": 6, "target": {"name": "stressed", "type": "static-library", "version": "1.0.0",
 "sources": ["src/*.cpp"]}, "tests": ["tests"]}
JSON
cat >"$work/tests/package.json" <<'JSON'
{"schema": 6, "target": {"name": "stressed-tests", "type": "executable", "version": "1.0.0",
 "sources": ["src/*.cpp"]}}
JSON
cat >"$work/tests/src/main.cpp" <<'CPP'
#include <sys/wait.h>
#include <unistd.h>
int main() {
    const pid_t first = fork();
    if (first == 0) {
        setsid();
        if (fork() != 0) _exit(0);
        close(0);
        close(1);
        close(2);
        for (;;) pause();
    }
    waitpid(first, nullptr, 0);
    return 0;
}
CPP

mark="PELK_DAEMON_STRESS_$$"
# The processes that carry the mark in their environment, zombies aside.
marked() {
  local found=() file pid
  for file in /proc/[0-9]*/environ; do
    pid=${file#/proc/}
    pid=${pid%/environ}
    grep -qz "^$mark=1\$" "$file" 2>/dev/null || continue
    [[ $(awk '{ print $3 }' "/proc/$pid/stat" 2>/dev/null) == Z ]] && continue
    found+=("$pid")
  done
  echo "${found[@]}"
}

run_test() {
  (cd "$work" && env -u PELK_LOG_FORMAT -u PELK_BUILD_JOBS -u PELK_VERBOSE -u PELK_NO_HOOKS \
    PELK_INDEX=off "$mark=1" "$pelk" test >"$work/out.log" 2>&1)
}

# Built once before the load: the runs below only start the test.
run_test || { cat "$work/out.log" >&2; exit 1; }
for pid in $(marked); do kill -KILL "$pid" 2>/dev/null || true; done

for ((i = 0; i < load; ++i)); do
  (while :; do :; done) &
  loads+=($!)
done

left=0
for ((run = 1; run <= runs; ++run)); do
  run_test || { cat "$work/out.log" >&2; exit 1; }
  still=$(marked)
  if [[ -n $still ]]; then
    left=$((left + 1))
    echo "run $run left: $still" >&2
    for pid in $still; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  ((run % 10 == 0)) && echo "$run runs, $left left a daemon" >&2
done
echo "$left of $runs runs left a daemon running (load: $load busy loops on $(nproc) cores)"
((left == 0))
