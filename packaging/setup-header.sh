#!/bin/sh
# Tarvel Sync Agent installer: this POSIX shell header, then a gzip'd tar of
# the install tree (bin/, share/) after the __PAYLOAD__ line.
#
#   setup.run            says what it will do and asks
#   setup.run --silent   installs without asking (the agent's self-update)
#
# Installs into $TARVEL_SYNC_INSTALL_PREFIX, else
# $HOME/.local/opt/tarvel-sync-agent. The previous version stays beside it
# (<prefix>.previous) until the new agent has started; if the new one fails
# to start, the previous one is put back and started instead.
set -eu

version="@VERSION@"
prefix=${TARVEL_SYNC_INSTALL_PREFIX:-${HOME:?HOME is not set}/.local/opt/tarvel-sync-agent}
data_home=${XDG_DATA_HOME:-$HOME/.local/share}
state_dir=${XDG_STATE_HOME:-$HOME/.local/state}/tarvel-sync-agent
# How long a freshly started agent must keep running to count as started.
settle_seconds=${TARVEL_SYNC_SETUP_SETTLE:-10}

silent=no
case "${1:-}" in
  --silent) silent=yes ;;
  "") ;;
  *) echo "usage: $0 [--silent]" >&2; exit 2 ;;
esac

mkdir -p "$state_dir"
log="$state_dir/setup.log"
say() {
  printf '%s\n' "$*"
  printf '%s setup %s: %s\n' "$(date '+%Y-%m-%dT%H:%M:%S%z')" "$version" "$*" >>"$log"
}

if [ "$silent" = no ]; then
  echo "This installs Tarvel Sync Agent $version into $prefix,"
  echo "adds it to your applications menu ($data_home/applications) and starts it."
  if [ -d "$prefix" ]; then echo "The version installed there now is replaced."; fi
  printf 'Go on? [y/N] '
  read -r answer || answer=
  case "$answer" in y | Y | yes | YES) ;; *) echo "Nothing was changed."; exit 1 ;; esac
fi

parent=$(dirname "$prefix")
mkdir -p "$parent"
# Unpacked beside the prefix, so the switch is a rename on one file system.
stage=$(mktemp -d "$parent/.tarvel-sync-agent-setup.XXXXXX")
trap 'rm -rf "$stage"' EXIT
payload_line=$(awk '/^__PAYLOAD__$/ { print NR + 1; exit 0 }' "$0")
tail -n +"$payload_line" "$0" | tar -xzf - -C "$stage"
mkdir -p "$stage/share/tarvel-sync-agent"
echo "$version" >"$stage/share/tarvel-sync-agent/installed-by-setup"

# Quoting for the Exec key of a desktop entry and for a systemd command line.
desktop_quote() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/%/%%/g')"
}
systemd_quote() {
  printf '"%s"' "$(printf '%s' "$1" | sed -e 's/[\\"]/\\&/g' -e 's/%/%%/g' -e 's/\$/$$/g')"
}

rm -rf "$prefix.previous"
if [ -d "$prefix" ]; then mv "$prefix" "$prefix.previous"; fi
mv "$stage" "$prefix"
trap - EXIT
say "installed into $prefix"

agent="$prefix/bin/tarvel-sync-agent"
mkdir -p "$data_home/applications" "$data_home/icons" "$data_home/systemd/user"
sed -e "s|^Exec=.*|Exec=$(desktop_quote "$agent" | sed 's/[|&\\]/\\&/g')|" \
    -e "s|^TryExec=.*|TryExec=$(printf '%s' "$agent" | sed 's/[|&\\]/\\&/g')|" \
    "$prefix/share/applications/tarvel-sync-agent.desktop" \
    >"$data_home/applications/tarvel-sync-agent.desktop"
cp -R "$prefix/share/icons/hicolor" "$data_home/icons/"
if [ -f "$prefix/share/systemd/user/tarvel-sync-agent.service" ]; then
  sed -e "s|^ExecStart=.*|ExecStart=$(systemd_quote "$agent" | sed 's/[|&\\]/\\&/g')|" \
      "$prefix/share/systemd/user/tarvel-sync-agent.service" \
      >"$data_home/systemd/user/tarvel-sync-agent.service"
fi
say "desktop entry, icons and user service updated in $data_home"

# Started means: still running after the settle time, or finished cleanly
# (another instance was running already).
started() {  # pid
  waited=0
  while [ "$waited" -lt "$settle_seconds" ]; do
    if ! kill -0 "$1" 2>/dev/null; then
      wait "$1" && return 0 || return 1
    fi
    sleep 1
    waited=$((waited + 1))
  done
  return 0
}

# A session of its own, so it outlives this script; $! is the agent itself
# (without job control the subshell is no group leader, and setsid execs).
(TARVEL_SYNC_RELAUNCH=1 exec setsid "$agent" </dev/null >/dev/null 2>&1) &
if started $!; then
  rm -rf "$prefix.previous"
  say "Tarvel Sync Agent $version started"
  exit 0
fi
say "the new agent did not start"
if [ -d "$prefix.previous" ]; then
  rm -rf "$prefix.failed"
  mv "$prefix" "$prefix.failed"
  mv "$prefix.previous" "$prefix"
  (TARVEL_SYNC_RELAUNCH=1 exec setsid "$agent" </dev/null >/dev/null 2>&1) &
  say "the previous version was put back and started"
fi
exit 1
__PAYLOAD__
