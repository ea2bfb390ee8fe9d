#!/usr/bin/env bash
# Checks that a Windows program names no folder by a drive letter: on a
# machine whose Windows lies on another drive, a standard user can usually
# create folders at the root of C:, and a path of the program there would be
# theirs. Every text of the program is read, narrow and wide (UTF-16), and
# one that holds a drive letter, a colon, a separator and a name fails.
# Usage: no_drive_letters.sh STRINGS PROGRAM
set -euo pipefail
strings_tool=$1
program=$2
drive_path='(^|[^[:alnum:]])[A-Za-z]:[\\/][[:alnum:] ._-]{2,}'
found=$({
  "$strings_tool" -a -n 5 "$program"
  "$strings_tool" -a -n 5 -e l "$program"
} | grep -E "$drive_path" | sort -u || true)
if [[ -n $found ]]; then
  echo "$program names folders by a drive letter:" >&2
  sed 's/^/  /' <<<"$found" >&2
  exit 1
fi
echo "$program names no folder by a drive letter"
