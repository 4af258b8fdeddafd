#!/bin/sh
# check_man_render.sh PAGE...: each manual page renders with groff's man
# macros and every warning on, without a single message.
set -eu
status=0
for page in "$@"; do
  msgs=$(groff -man -ww -z "$page" 2>&1) || { echo "$page: groff failed" >&2; status=1; }
  if [ -n "$msgs" ]; then
    echo "$page:" >&2
    printf '%s\n' "$msgs" >&2
    status=1
  fi
done
exit $status
