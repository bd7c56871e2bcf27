#!/bin/sh
# Runs the notification test binary ($1) in a private D-Bus session whose bus
# activates no services (so no notification daemon installed on the machine
# starts), with no display. Exits 77 (skipped) only when the tools are not
# installed.
set -eu
test_bin=$1
shift

for tool in dbus-run-session gdbus; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "notification test skipped: $tool is not installed" >&2
    exit 77
  fi
done

dir=$(mktemp -d "${TMPDIR:-/tmp}/tarvel-notify-XXXXXX")
trap 'rm -rf "$dir"' EXIT
cat >"$dir/session.conf" <<'CONF'
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS \
  dbus-run-session --config-file="$dir/session.conf" -- "$test_bin" "$@"
