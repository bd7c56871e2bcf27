#!/bin/sh
# Runs the browser tests inside a private D-Bus session with a gnome-keyring
# of its own: run.sh <keyring_test.sh> <this folder> [test files…].
# Exits 77 (skipped) when Chromium or the npm packages are missing.
set -eu
keyring_wrapper=$1
here=$2
shift 2
chromium=${TARVEL_E2E_CHROMIUM:-/usr/bin/chromium}
if [ ! -x "$chromium" ]; then
  echo "browser tests skipped: $chromium is not installed" >&2
  exit 77
fi
if [ ! -d "$here/node_modules/playwright-core" ] || [ ! -d "$here/node_modules/@axe-core/playwright" ]; then
  echo "browser tests skipped: run npm ci in $here" >&2
  exit 77
fi
if ! command -v node >/dev/null 2>&1; then
  echo "browser tests skipped: node is not installed" >&2
  exit 77
fi
cd "$here"
if [ $# -eq 0 ]; then set -- ./*.test.mjs; fi
# One test file at a time: the machine is small and each file starts its own
# agent, server and browser.
exec "$keyring_wrapper" node --test --test-concurrency=1 --test-reporter=tap "$@"
