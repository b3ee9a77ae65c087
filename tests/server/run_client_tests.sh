#!/usr/bin/env bash
# Installs the pinned official OpenAI client into the build folder (npm ci from the committed lock file)
# and runs the server tests with Node's own test runner.
#   run_client_tests.sh ZELKO_PROGRAM WORK_FOLDER
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd -P)
program=$1
work=$2
mkdir -p "$work"
cp "$here/client/package.json" "$here/client/package-lock.json" "$here/client/server.test.mjs" "$work/"
cd "$work"
if ! cmp -s package-lock.json node_modules/.installed-lock.json; then
  npm ci --no-audit --no-fund --ignore-scripts --loglevel=error
  cp package-lock.json node_modules/.installed-lock.json
fi
ZELKO_CLI=$program exec node --test --test-concurrency=1 --test-reporter=spec server.test.mjs
