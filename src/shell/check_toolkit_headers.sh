#!/bin/sh
# Fails when a file under the source folder ($1), outside src/shell, includes
# a desktop toolkit's header (GTK, GDK, WebKit, AppIndicator, libnotify).
set -u
found=$(grep -rlE '#include <(gtk|gdk|webkit|libayatana|libappindicator|libnotify)' "$1" \
  --exclude-dir=shell)
status=$?
if [ "$status" -eq 0 ]; then
  echo "toolkit headers outside src/shell:" >&2
  echo "$found" >&2
  exit 1
fi
# 1 is "nothing found"; anything else is grep failing.
[ "$status" -eq 1 ]
