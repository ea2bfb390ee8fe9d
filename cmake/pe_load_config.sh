#!/usr/bin/env bash
# Points a 64-bit PE image's load configuration directory at the structure
# its _load_config_used symbol names, with the size that structure gives,
# and writes the image's checksum again. GNU ld 2.40 (Debian 12's MinGW)
# leaves that directory empty whatever the program defines, so Windows would
# never read the structure (installer/src/main/load_config_mingw.cpp). Run
# on the linked image: the symbol table says where the structure is. With
# --strip, the symbol table is then removed (strip writes a link time into
# the header, which is set back to none, as the link leaves it, so that the
# same sources give the same program). A directory the linker already filled
# is left as it is when it names the same structure, and refused otherwise.
# Usage: pe_load_config.sh NM PROGRAM [--strip STRIP]
set -euo pipefail
nm=$1
program=$2
strip_tool=
if [[ "${3:-}" == --strip ]]; then strip_tool=${4:?--strip needs the strip program}; fi

fail() {
  echo "$program: $*" >&2
  exit 1
}
# An unsigned little-endian number of $2 bytes at offset $1.
number() { od -An -v --endian=little -t "u$2" -j "$1" -N "$2" "$program" | tr -d ' \n'; }
put_number32() {
  local value=$2
  printf "$(printf '\\%03o\\%03o\\%03o\\%03o' $((value & 255)) $(((value >> 8) & 255)) \
    $(((value >> 16) & 255)) $(((value >> 24) & 255)))" |
    dd of="$program" bs=1 seek="$1" count=4 conv=notrunc status=none
}

pe=$(number 60 4)
[[ $(number "$pe" 4) == 17744 ]] || fail "not a PE image" # "PE\0\0"
optional=$((pe + 24))
[[ $(number "$optional" 2) == 523 ]] || fail "not a 64-bit (PE32+) image"
image_base=$(number $((optional + 24)) 8)
directory=$((optional + 112 + 10 * 8)) # IMAGE_DIRECTORY_ENTRY_LOAD_CONFIG
checksum=$((optional + 64))

address=$("$nm" "$program" | awk '$3 == "_load_config_used" { print $1 }')
[[ -n "$address" ]] || fail "no _load_config_used symbol (stripped already?)"
rva=$((0x$address - image_base))
if [[ -n "$strip_tool" ]]; then
  # Addresses stay; where the sections lie in the file is read afterwards.
  "$strip_tool" --strip-all "$program"
  put_number32 $((pe + 8)) 0 # IMAGE_FILE_HEADER.TimeDateStamp
fi

# The structure's Size field, found through the section that holds it.
sections=$(number $((pe + 6)) 2)
table=$((optional + $(number $((pe + 20)) 2)))
offset=
for ((i = 0; i < sections; i++)); do
  header=$((table + 40 * i))
  start=$(number $((header + 12)) 4)
  raw_size=$(number $((header + 16)) 4)
  if ((rva >= start && rva + 4 <= start + raw_size)); then
    offset=$(($(number $((header + 20)) 4) + rva - start))
    break
  fi
done
[[ -n "$offset" ]] || fail "_load_config_used lies outside every section's data"
size=$(number "$offset" 4)

current_rva=$(number "$directory" 4)
if ((current_rva != 0)); then
  ((current_rva == rva)) || fail "the load configuration directory names another structure"
  [[ -n "$strip_tool" ]] || exit 0
else
  put_number32 "$directory" "$rva"
  put_number32 $((directory + 4)) "$size"
fi

# The checksum of the PE format: the image's 16-bit words summed with the
# carries folded back in (the checksum field itself counted as zero), plus
# the file's length.
put_number32 "$checksum" 0
length=$(stat -c %s "$program")
sum=$(od -An -v --endian=little -t u2 "$program" | awk -v length_="$length" '
  { for (i = 1; i <= NF; i++) { s += $i; if (s >= 65536) s = s % 65536 + int(s / 65536) } }
  END { print s + length_ }')
put_number32 "$checksum" "$sum"
