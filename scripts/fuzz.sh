#!/usr/bin/env bash
# Builds the libFuzzer targets (scripts/build.sh --fuzz) and runs them on the tiny test models.
#   scripts/fuzz.sh TARGET SECONDS      one target, e.g. scripts/fuzz.sh fuzz_gguf 600
#   scripts/fuzz.sh --all SECONDS       every target in turn, SECONDS each
#   scripts/fuzz.sh --list              the targets
# Each run starts from the committed seeds (fuzz/corpus/TARGET) plus what earlier runs kept in
# build/fuzz/corpus/TARGET. A crash, a leak, a timeout (30 s per input) or running out of memory stops the
# run, leaves the input in build/fuzz/artifacts/TARGET/ and makes the script fail. Replay one input with
#   build/fuzz/bin/TARGET build/fuzz/artifacts/TARGET/crash-...
# (with ZELKO_FIXTURES_DIR=build/fuzz/fixtures GGML_NO_BACKTRACE=1; ZELKO_FUZZ_LOG=1 shows the log lines).
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

targets=(fuzz_grammar fuzz_schema fuzz_kv_session fuzz_media fuzz_gguf fuzz_records)
usage() { sed -n '2,4p' "$0" | sed 's/^# //' >&2; exit 2; }

case ${1:-} in
  --list) printf '%s\n' "${targets[@]}"; exit 0 ;;
  --all) [ $# -eq 2 ] || usage; run=("${targets[@]}"); seconds=$2 ;;
  '' | -*) usage ;;
  *) [ $# -eq 2 ] || usage; run=("$1"); seconds=$2
     printf '%s\n' "${targets[@]}" | grep -qx "$1" || { zelko_log "no fuzz target $1 (--list)"; exit 2; } ;;
esac
[[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ] || usage

build_dir=$("$ZELKO_CHECKOUT/scripts/build.sh" --fuzz | tail -n 1)
zelko_env_ready
zelko_in_env python3 "$ZELKO_CHECKOUT/tests/fixtures/make_fixtures.py" --out "$build_dir/fixtures" >/dev/null

failed=()
for target in "${run[@]}"; do
  corpus="$build_dir/corpus/$target"
  artifacts="$build_dir/artifacts/$target"
  log="$build_dir/logs/$target.log"
  mkdir -p "$corpus" "$artifacts" "$build_dir/logs"
  zelko_log "fuzzing $target for $seconds s (output in $log)"
  # -fork would survive crashes; one process is what a crash must stop. Leak checks stay on: the handles
  # made before the first input live for the whole run and are not counted.
  if ! zelko_in_env env GGML_NO_BACKTRACE=1 ZELKO_FIXTURES_DIR="$build_dir/fixtures" \
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build_dir/bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "$ZELKO_CHECKOUT/fuzz/corpus/$target" >"$log" 2>&1; then
    failed+=("$target")
    # llama.cpp's grammar parser writes every refusal to stderr itself, so the whole output goes to the
    # log; a failure shows its report.
    tail -n 80 "$log"
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::peak_rss_mb)' "$log" || true
done
if [ ${#failed[@]} -gt 0 ]; then
  zelko_log "fuzzing found a failure in: ${failed[*]} (inputs in $build_dir/artifacts/)"
  exit 1
fi
zelko_log "fuzzing done: ${run[*]}"
