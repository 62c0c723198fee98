#!/usr/bin/env bash
# Fuzzes every *_fuzz.cpp target with libFuzzer for SECONDS each (default 60), one after
# another, or only the targets named after the seconds:
#
#     tools/fuzz.sh 300
#     tools/fuzz.sh 600 lock_file_fuzz parser_fuzz
#
# Builds them first with clang, AddressSanitizer and UndefinedBehaviorSanitizer in
# build/fuzz. Each target starts from the inputs kept in <stem>_corpus/ beside its source
# and grows a working corpus of its own in build/fuzz/corpus/<stem>, kept between runs. An
# input that fails a target is written to build/fuzz/found/<stem>/; once the fault is
# mended, copy it into <stem>_corpus/ so that the fuzz smoke test of ./test.sh replays it.
# Exits 1 when any target found a failing input.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

seconds=${1:-60}
shift || true
[[ "$seconds" =~ ^[0-9]+$ ]] || { echo "usage: tools/fuzz.sh [SECONDS] [TARGET...]" >&2; exit 2; }

# clang 16 is the first Debian clang that compiles the core (std::source_location).
tools/install-packages.sh clang-16 libclang-rt-16-dev lld cmake ninja-build
build=$root/build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_CXX_FLAGS="-O1" -DCMAKE_CXX_FLAGS_DEBUG="-g1" -DPELK_FUZZ=ON -DPELK_TESTS=OFF >/dev/null
cmake --build "$build" --target pelk_fuzzers

# Every target's source, by its program's name.
declare -A sources
while IFS= read -r file; do
  sources[$(basename "$file" .cpp)]=$file
done < <(find . -path ./build -prune -o -name '*_fuzz.cpp' -print | sed 's|^\./||')

targets=("$@")
if ((${#targets[@]} == 0)); then
  mapfile -t targets < <(printf '%s\n' "${!sources[@]}" | sort)
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
failed=()
for target in "${targets[@]}"; do
  source=${sources[$target]:-}
  [[ -n "$source" ]] || { echo "no fuzz target $target" >&2; exit 2; }
  program=$(find "$build" -type f -name "$target" -perm -u+x | head -n 1)
  corpus=$build/corpus/$target
  found=$build/found/$target
  mkdir -p "$corpus" "$found"
  seeds=()
  [[ -d "${source%.cpp}_corpus" ]] && seeds=("${source%.cpp}_corpus")
  echo "== $target: ${seconds}s"
  if ! "$program" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$found/" \
      "$corpus" "${seeds[@]}" >"$build/$target.log" 2>&1; then
    failed+=("$target")
    echo "   found a failing input, in $found (log: $build/$target.log)"
  fi
  tail -n 12 "$build/$target.log" | grep -E '^(stat::number_of_executed_units|stat::new_units_added|#[0-9]+.*DONE)' || true
done

if ((${#failed[@]} > 0)); then
  echo "failing inputs found by: ${failed[*]}"
  exit 1
fi
echo "no failing input found in ${#targets[@]} targets"
