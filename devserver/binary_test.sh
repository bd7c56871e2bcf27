#!/usr/bin/env bash
# Runs the tarvel-devserver binary: it refuses a public address, serves the
# discovery document on a loopback one, and exits 0 on SIGTERM.
set -euo pipefail
bin=$1
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

if out=$("$bin" --listen 0.0.0.0:0 --data "$data" 2>&1); then
  echo "public address accepted"; exit 1
fi
grep -q "loopback only" <<<"$out" || { echo "unexpected refusal: $out"; exit 1; }

"$bin" --listen 127.0.0.1:0 --data "$data" --auto-approve >"$data/out" 2>&1 &
pid=$!
for _ in $(seq 100); do
  grep -q "serving" "$data/out" && break
  sleep 0.1
done
url=$(sed -n 's/^tarvel-devserver: serving \(http:[^ ]*\) .*/\1/p' "$data/out")
[[ -n "$url" ]] || { cat "$data/out"; kill "$pid"; exit 1; }
doc=$(curl -fsS "$url/.well-known/oauth-authorization-server")
grep -q "\"token_endpoint\":\"$url/oauth/token\"" <<<"$doc" || { echo "bad document: $doc"; kill "$pid"; exit 1; }
kill -TERM "$pid"
wait "$pid"
[[ -f "$data/state.json" ]] || { echo "no state file written"; exit 1; }
echo ok
