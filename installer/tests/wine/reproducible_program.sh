#!/usr/bin/env bash
# The cheap half of the reproducibility check (scripts/release
# --check-reproducible does two whole builds): the program as this build
# linked it holds no path of the checkout or the build folder and no build
# date, its PE header has no link time, and linking it twice more gives the
# same bytes.
#
#   reproducible_program.sh PROGRAM SOURCE_DIR BUILD_DIR NINJA
set -euo pipefail
program=$1 source_dir=$2 build_dir=$3 ninja=$4
failed=0
problem() {
  echo "reproducible_program: $*" >&2
  failed=1
}

# IMAGE_FILE_HEADER.TimeDateStamp: 8 bytes past the "PE\0\0" signature, whose
# offset is at 0x3c.
pe_offset=$(od -An -tu4 -j60 -N4 "$program" | tr -d ' ')
[[ "$(od -An -tx4 -j"$pe_offset" -N4 "$program" | tr -d ' ')" == 00004550 ]] ||
  { echo "reproducible_program: $program is not a PE file" >&2; exit 1; }
stamp=$(od -An -tu4 -j$((pe_offset + 8)) -N4 "$program" | tr -d ' ')
((stamp == 0)) || problem "the PE header holds a link time ($(date -u -d "@$stamp"))"

# Narrow and UTF-16 texts alike.
texts=$(mktemp)
trap 'rm -f "$texts"; rm -rf "${relinks:-}"' EXIT
{
  strings -a -n 6 "$program"
  strings -a -n 6 -el "$program"
} >"$texts"
for folder in "$source_dir" "$build_dir" "$(realpath "$source_dir")" "$(realpath "$build_dir")"; do
  if grep -F -q -- "$folder" "$texts"; then
    problem "it names the folder $folder: $(grep -F -m 3 -- "$folder" "$texts" | tr '\n' ' ')"
  fi
done
# __DATE__'s form, for the day the program was linked (and the day before,
# for a build across midnight).
mtime=$(stat -c %Y "$program")
for day in "$mtime" $((mtime - 86400)); do
  for format in '%b %e %Y' '%Y-%m-%d' '%d %b %Y'; do
    date_text=$(date -u -d "@$day" "+$format")
    if grep -F -q -- "$date_text" "$texts"; then
      problem "it holds the build date \"$date_text\": $(grep -F -m 3 -- "$date_text" "$texts" | tr '\n' ' ')"
    fi
  done
done

# The build's own link command, twice more, into other files.
relinks=$(mktemp -d)
relative=${program#"$build_dir"/}
command=$("$ninja" -C "$build_dir" -t commands "$relative" | tail -n 1)
[[ "$command" == *" -o $relative "* ]] || { echo "reproducible_program: no link command for $relative" >&2; exit 1; }
for copy in first second; do
  # The steps after the link (its load configuration, the strip) name the
  # program by its whole path.
  relink=${command//" -o $relative "/" -o $relinks/$copy.exe "}
  (cd "$build_dir" && bash -c "${relink//"$program"/"$relinks/$copy.exe"}") ||
    { echo "reproducible_program: relinking failed" >&2; exit 1; }
done
cmp "$relinks/first.exe" "$relinks/second.exe" || problem "two links of the same objects differ"
cmp "$relinks/first.exe" "$program" || problem "a relink differs from the build's program"

exit "$failed"
