#!/usr/bin/env bash
# Where a test run's processor time goes, test by test: runs every test of a built tree
# (or those ctest's -I range picks) alone, each in a control group of its own, and lists
# each one's processor time as the group counted it, beside what its waited processes
# counted. The group counts what rusage misses: servers a test starts that leave their
# parent (tmux, nginx and fcgiwrap, python peers) and the commands of pelk's sandboxes.
#
#     bench/test_cpu.sh build/test                 # every test, 6 at a time on cores 2-7
#     bench/test_cpu.sh build/test 0-3 4 '1,100'   # tests 1 to 100, 4 at a time on cores 0-3
#
# Prints, sorted by the group's time: group CPU-s, waited CPU-s, wall s, passed (1/0),
# name; then the sums by kind (unit, e2e, release, fuzz). Tests run side by side slow each
# other down: compare figures of one run, not of runs with other widths. Needs root (it
# makes the control groups). The fixtures' set-up tests (e2e_install, release_install)
# run once first; the release tree must be built for the release tests to pass.
set -euo pipefail
tree=$(cd "${1:?usage: test_cpu.sh BUILD_DIR [CORES] [PARALLEL] [RANGE]}" && pwd)
cores=${2:-2-7}
parallel=${3:-6}
range=${4:-}

if [[ -f /sys/fs/cgroup/cgroup.controllers ]]; then
  groups=/sys/fs/cgroup/pelk-test-cpu
  usage() { awk '$1 == "usage_usec" { printf "%.2f", $2 / 1e6 }' "$1/cpu.stat"; }
else
  groups=/sys/fs/cgroup/cpuacct/pelk-test-cpu
  usage() { awk '{ printf "%.2f", $1 / 1e9 }' "$1/cpuacct.usage"; }
fi
mkdir -p "$groups"
work=$(mktemp -d /tmp/pelk-test-cpu.XXXXXX)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0} UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}

ctest --test-dir "$tree" -N | sed -nE 's/^ *Test +#([0-9]+): (.*)$/\1 \2/p' >"$work/names"
for setup in e2e_install release_install; do
  if grep -q " $setup\$" "$work/names"; then ctest --test-dir "$tree" -R "^$setup\$" >/dev/null || true; fi
done

one() {
  local number=$1 group="$groups/$1"
  mkdir -p "$group"
  echo "$BASHPID" >"$group/cgroup.procs"
  /usr/bin/time -f '%e %U %S' -o "$work/time.$number" \
    env --default-signal=INT,HUP,QUIT ctest --test-dir "$tree" -I "$number,$number" -FA '.*' --timeout 600 \
    >"$work/out.$number" 2>&1 || true
  sleep 1  # what the test left running a moment longer is its own too
  echo "$(usage "$group") $(tail -n 1 "$work/time.$number")" >"$work/cpu.$number"
  echo "$BASHPID" >"$(dirname "$groups")/cgroup.procs"
  rmdir "$group" 2>/dev/null || true
}
export -f one usage
export groups work tree

IFS=, read -r first last <<<"$range"
awk -v first="${first:-0}" -v last="${last:-999999}" \
  '$2 != "e2e_install" && $2 != "release_install" && $1 >= first && $1 <= last { print $1 }' "$work/names" |
  taskset -c "$cores" xargs -P "$parallel" -I{} bash -c 'one {}'

while read -r number name; do
  [[ -f $work/cpu.$number ]] || continue
  read -r group wall user system <"$work/cpu.$number"
  passed=0
  grep -q '100% tests passed' "$work/out.$number" && passed=1
  awk -v g="$group" -v w="$wall" -v u="$user" -v s="$system" -v p="$passed" -v n="$name" \
    'BEGIN { printf "%8.2f %8.2f %7.2f %d %s\n", g, u + s, w, p, n }'
done <"$work/names" | sort -rn >"$work/table"
cat "$work/table"
awk '{ kind = "unit"; if ($5 ~ /^release:/) kind = "release"; else if ($5 ~ /_fuzz$/) kind = "fuzz"; else if ($5 !~ /\*$/) kind = "e2e"
       group[kind] += $1; waited[kind] += $2; count[kind]++ }
     END { for (k in group) printf "%-8s %4d tests  %8.1f CPU-s by group  %8.1f waited\n", k, count[k], group[k], waited[k] }' \
  "$work/table" >&2
echo "outputs in $work" >&2
