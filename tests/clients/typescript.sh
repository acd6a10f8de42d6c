#!/bin/sh
# Compiles the TypeScript client's sources and tests into OUT and runs them with Node's test
# runner: NODE CLIENT_DIR OUT. Exits 77 (skipped) when the compiler is not installed, except in CI.
set -eu
node=$1 client=$2 out=$3
tsc=$client/node_modules/typescript/bin/tsc
if [ ! -f "$tsc" ]; then
  echo "the TypeScript compiler is missing at $tsc: run scripts/setup"
  if [ -n "${CI:-}" ]; then exit 1; fi
  exit 77
fi
rm -rf "$out"
"$node" "$tsc" -p "$client/tsconfig.test.json" --outDir "$out"
KESTAL_TS_CLIENT=$client exec "$node" --test --test-reporter=spec "$out/tests/"
