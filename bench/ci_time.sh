#!/usr/bin/env bash
# Times CI as a fresh machine runs it: clones this repository's HEAD (or REF) into a new
# folder, and runs ./test.sh there pinned to the cores CPUS (taskset's list, default 0,1)
# with an empty compiler cache. Prints wall and CPU time of the whole run and of its steps (package
# install, build, tests), with the machine's load before and after.
#
#     bench/ci_time.sh            # 2 cores
#     bench/ci_time.sh 0-7        # 8 cores
#     bench/ci_time.sh 0,1 main
set -euo pipefail
cd "$(dirname "$0")/.."
cpus=${1:-0,1}
ref=${2:-HEAD}

work=$(mktemp -d /tmp/pelk-ci-time.XXXXXX)
git clone -q --no-local . "$work/pelk"
git -C "$work/pelk" checkout -q "$(git rev-parse "$ref")"
log=$work/test.log
echo "commit $(git -C "$work/pelk" rev-parse --short HEAD), cores $cpus ($(taskset -c "$cpus" nproc) for nproc), in $work"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

status=0
(cd "$work/pelk" && CCACHE_DIR=$work/ccache /usr/bin/time -f '%e %U %S' -o "$work/time" taskset -c "$cpus" ./test.sh) \
  >"$log" 2>&1 || status=$?
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
[[ $status == 0 ]] || echo "./test.sh failed ($status); its output: $log"

# test.sh ends each step with "== STEP done: Ns wall since start; CPU (user system) of
# all commands so far: XmY.YYYs XmY.YYYs".
awk '
  function seconds(t,  m) { split(t, m, /[ms]/); return m[1] * 60 + m[2] }
  /^== .* done: / {
    step = $0; sub(/^== /, "", step); sub(/ done: .*/, "", step)
    wall = $0; sub(/.* done: /, "", wall); wall += 0
    cpu = seconds($(NF - 1)) + seconds($NF)
    printf "%-26s %6.1f min wall  %6.1f min CPU\n", step, (wall - last_wall) / 60, (cpu - last_cpu) / 60
    last_wall = wall; last_cpu = cpu
  }' "$log"
read -r wall user system < <(tail -n 1 "$work/time")
awk -v w="$wall" -v u="$user" -v s="$system" \
  'BEGIN { printf "%-26s %6.1f min wall  %6.1f min CPU (%.1f user + %.1f system)\n", "total", w / 60, (u + s) / 60, u / 60, s / 60 }'
exit "$status"
