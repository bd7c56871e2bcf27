#!/bin/sh
# Runs the keyring test binary ($1) against a gnome-keyring of its own: a
# private D-Bus session, a fresh HOME and XDG directories, no display. Exits
# 77 (skipped) only when the tools are not installed.
set -eu
test_bin=$1
shift

for tool in dbus-run-session gnome-keyring-daemon gdbus; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "keyring test skipped: $tool is not installed" >&2
    exit 77
  fi
done

home=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-keyring-XXXXXX")
trap 'rm -rf "$home"' EXIT
mkdir -m 0700 "$home/runtime"

env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  HOME="$home" XDG_RUNTIME_DIR="$home/runtime" XDG_DATA_HOME="$home/data" \
  XDG_CONFIG_HOME="$home/config" XDG_CACHE_HOME="$home/cache" TARVEL_PRIVATE_KEYRING=1 \
  dbus-run-session -- sh -eu -c '
    # A blank line is an empty password: it creates and unlocks the login
    # keyring, the default collection. (No input at all creates none, and
    # every store would then wait for a prompt that cannot be shown.)
    printf "\n" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    gdbus wait --session --timeout 10 org.freedesktop.secrets
    exec "$@"
  ' keyring-session "$test_bin" "$@"
