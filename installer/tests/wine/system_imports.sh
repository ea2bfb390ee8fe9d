#!/usr/bin/env bash
# Checks that a Windows program imports the system's DLLs only, so that it
# runs with nothing beside it: every library (the C++ runtime, threads,
# libcurl, OpenSSL, ...) is linked in. Usage: system_imports.sh OBJDUMP PROGRAM
set -euo pipefail
objdump=$1
program=$2
# DLLs every supported Windows has in its system folder.
readonly system_dlls=" advapi32.dll bcrypt.dll comctl32.dll crypt32.dll dbghelp.dll gdi32.dll \
kernel32.dll msvcrt.dll ole32.dll oleacc.dll oleaut32.dll shell32.dll shlwapi.dll user32.dll \
uxtheme.dll version.dll winhttp.dll ws2_32.dll "

imports=$("$objdump" -p "$program" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr '[:upper:]' '[:lower:]')
if [[ -z "$imports" ]]; then
  echo "no imports read from $program" >&2
  exit 1
fi
status=0
for dll in $imports; do
  if [[ "$system_dlls" != *" $dll "* ]]; then
    echo "$program imports $dll, which is not a system DLL" >&2
    status=1
  fi
done
echo "$program imports:" $imports
exit $status
