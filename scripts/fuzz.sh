#!/usr/bin/env bash
# Builds the libFuzzer targets (scripts/build.sh --fuzz) and runs them on the tiny test models.
#   scripts/fuzz.sh TARGET SECONDS      explore with one target, e.g. scripts/fuzz.sh fuzz_gguf 600
#   scripts/fuzz.sh --all SECONDS       explore with every target in turn, SECONDS each
#   scripts/fuzz.sh --ci [TARGET...]    CI's check: the same inputs on every run of the same commit
#   scripts/fuzz.sh --list              the targets
# Exploring starts from the committed seeds (fuzz/corpus/TARGET), the committed regressions
# (fuzz/regressions/TARGET) and what earlier explorations kept in build/fuzz/corpus/TARGET; it is random
# and open-ended, for runs by hand. --ci replays every committed seed and regression, then makes a fixed
# number of new mutations from a fixed seed, with the libFuzzer features whose feedback depends on
# addresses, timing or thread interleaving turned off, so its verdict depends only on the commit.
# A crash, a leak, a timeout (30 s per input) or running out of memory stops a run, leaves the input in
# build/fuzz/artifacts/TARGET/ and makes the script fail. Replay one input with
#   build/fuzz/bin/TARGET build/fuzz/artifacts/TARGET/crash-...
# (with ZELKO_FIXTURES_DIR=build/fuzz/fixtures GGML_NO_BACKTRACE=1; ZELKO_FUZZ_LOG=1 shows the log lines).
source "$(dirname "${BASH_SOURCE[0]}")/env.sh"

targets=(fuzz_grammar fuzz_schema fuzz_kv_session fuzz_media fuzz_gguf fuzz_records fuzz_jinja fuzz_tool_output)
# New mutations per target in --ci: about 45 s each on one core of a current x86-64 machine.
declare -A ci_runs=(
  [fuzz_grammar]=200000 [fuzz_schema]=1000000 [fuzz_kv_session]=100000
  [fuzz_media]=200000 [fuzz_gguf]=8000 [fuzz_records]=40000 [fuzz_jinja]=550000
  [fuzz_tool_output]=1000000
)
usage() { sed -n '2,6p' "$0" | sed 's/^# //' >&2; exit 2; }
known() { printf '%s\n' "${targets[@]}" | grep -qx "$1" || { zelko_log "no fuzz target $1 (--list)"; exit 2; }; }

mode=explore
case ${1:-} in
  --list) printf '%s\n' "${targets[@]}"; exit 0 ;;
  --all) [ $# -eq 2 ] || usage; run=("${targets[@]}"); seconds=$2 ;;
  --ci) mode=ci; shift; run=("$@"); [ $# -gt 0 ] || run=("${targets[@]}")
        for target in "${run[@]}"; do known "$target"; done ;;
  '' | -*) usage ;;
  *) [ $# -eq 2 ] || usage; run=("$1"); seconds=$2; known "$1" ;;
esac
[ "$mode" = ci ] || { [[ $seconds =~ ^[0-9]+$ ]] && [ "$seconds" -gt 0 ]; } || usage

build_dir=$("$ZELKO_CHECKOUT/scripts/build.sh" --fuzz | tail -n 1)
zelko_env_ready
zelko_in_env python3 "$ZELKO_CHECKOUT/tests/fixtures/make_fixtures.py" --out "$build_dir/fixtures" >/dev/null

# The targets run in the build folder with paths relative to it and an environment of their own: the
# initial stack then starts at the same address in every clone of the checkout, wherever it lies and
# whoever runs it. libFuzzer counts how deep the stack grew as a feature, and functions that align their
# frames make that depth follow the initial stack's alignment, which the length of the environment (the
# shell's PWD among it) and of the arguments moves.
cd "$build_dir"
failed=()
for target in "${run[@]}"; do
  artifacts="artifacts/$target"
  log="logs/$target.log"
  [ "$mode" = ci ] && log="logs/$target.ci.log"
  mkdir -p "$artifacts" logs
  inputs=("../../fuzz/corpus/$target")
  [ -d "../../fuzz/regressions/$target" ] && inputs+=("../../fuzz/regressions/$target")
  if [ "$mode" = ci ]; then
    # New inputs go to a fresh folder, so nothing of an earlier run feeds this one. Comparison operands
    # (-use_cmp) carry addresses and clock readings into the mutations, hit counts (-use_counters) follow
    # how often a waiting thread looped, the leak check's reruns of an input (-detect_leaks; leaks are
    # still reported at exit) follow other threads' allocations, and with random addresses some inputs
    # reach other features (setarch -R): each made the inputs tried differ from run to run.
    corpus="ci-corpus/$target"
    rm -rf "$corpus"
    launcher=(/usr/bin/setarch -R)
    options=(-seed=1 -runs="${ci_runs[$target]}" -use_cmp=0 -use_counters=0 -reload=0 -detect_leaks=0)
    zelko_log "fuzzing $target: the committed inputs, then ${ci_runs[$target]} mutations of seed 1 (output in $log)"
  else
    corpus="corpus/$target"
    launcher=()
    options=(-max_total_time="$seconds")
    zelko_log "fuzzing $target for $seconds s (output in $log)"
  fi
  mkdir -p "$corpus"
  # -fork would survive crashes; one process is what a crash must stop. Leak checks stay on: the handles
  # made before the first input live for the whole run and are not counted.
  if ! zelko_in_env /usr/bin/env -i GGML_NO_BACKTRACE=1 ZELKO_FIXTURES_DIR=fixtures \
      ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "${launcher[@]}" "bin/$target" "${options[@]}" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$corpus" "${inputs[@]}" >"$log" 2>&1; then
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
