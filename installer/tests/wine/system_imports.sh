#!/usr/bin/env bash
# Checks that a Windows program imports, statically, only DLLs that no file
# beside it can stand in for: the KnownDLLs and the DLLs its manifest binds
# to the side-by-side store (cmake/NimbrelWindowsDlls.cmake lists both). It
# runs elevated from folders its user can write, so any other DLL it imports
# by name would be looked for there first; those are delay-loaded instead.
# Every library (the C++ runtime, threads, libcurl, OpenSSL, ...) is linked
# in, so it needs nothing else beside it either.
# Usage: system_imports.sh OBJDUMP PROGRAM ALLOWED_DLL...
# (ALLOWED_DLL as import library names: kernel32, comctl32, ...)
set -euo pipefail
objdump=$1
program=$2
shift 2
allowed=" "
for dll in "$@"; do allowed+="$dll.dll "; done
if [[ "$allowed" == " " ]]; then
  echo "no DLL allowed: give the KnownDLLs and the side-by-side DLLs" >&2
  exit 2
fi

imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
if [[ -z "$imports" ]]; then
  echo "no imports read from $program" >&2
  exit 1
fi
status=0
for dll in $imports; do
  if [[ "$allowed" != *" $dll "* ]]; then
    echo "$program imports $dll statically, and it is not a KnownDLL: a $dll beside the" \
      "program would be loaded before main. Add ${dll%.dll} to NIMBREL_DELAY_LOADED_DLLS" \
      "in cmake/NimbrelWindowsDlls.cmake." >&2
    status=1
  fi
done
echo "$program imports:" $imports
exit $status
