#!/usr/bin/env bash
# Installs a pinned npm test suite (tests/server/SUITE: package.json, package-lock.json, *.test.mjs) into
# the build folder with npm ci from its committed lock file, and runs it with Node's own test runner.
# When a REQUIRED file is missing, says so and exits 77 (CTest's SKIP_RETURN_CODE) before installing.
#   run_node_tests.sh SUITE ZELKO_PROGRAM WORK_FOLDER [REQUIRED...]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
suite=$1
program=$2
work=$3
shift 3
for required in "$@"; do
  if [ ! -e "$required" ]; then
    echo "SKIP: $required is missing, so the $suite tests do not run" >&2
    exit 77
  fi
done
mkdir -p "$work"
cp "$here/$suite/package.json" "$here/$suite/package-lock.json" "$here/$suite/"*.test.mjs "$here/zelko_server.mjs" "$work/"
cd "$work"
if ! cmp -s package-lock.json node_modules/.installed-lock.json; then
  npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
  cp package-lock.json node_modules/.installed-lock.json
fi
ZELKO_CLI=$program ZELKO_WORK_DIR=$work exec node --test --test-concurrency=1 --test-reporter=spec ./*.test.mjs
