#!/usr/bin/env bash
# Builds and runs the idle-cost benchmark; arguments go to bench_idle_cost
# (e.g. --sample 240 to take in two scan intervals).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build release --target bench_idle_cost -j 2 >/dev/null
uptime
exec nice build/release/bench/bench_idle_cost "$@"
