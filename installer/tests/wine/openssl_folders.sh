#!/usr/bin/env bash
# Checks the folders OpenSSL compiled into a Windows program (its
# OPENSSLDIR, ENGINESDIR and MODULESDIR texts, which the certificate paths
# are made of): each is there, none names a drive letter, each lies under the
# kernel's link to the Windows folder, and none of OpenSSL's usual Windows
# defaults is left in the program. Usage: openssl_folders.sh PROGRAM
set -euo pipefail
program=$1
status=0
for label in OPENSSLDIR ENGINESDIR MODULESDIR; do
  values=$(grep -aoE "$label: \"[^\"]*\"" "$program" | sort -u || true)
  if [[ -z $values ]]; then
    echo "$program holds no $label text" >&2
    status=1
    continue
  fi
  while IFS= read -r value; do
    echo "$value"
    if [[ $value =~ [A-Za-z]:[/\\] ]]; then
      echo "  names a drive letter" >&2
      status=1
    fi
    if [[ $value != "$label: \"//?/GLOBALROOT/SystemRoot/"* ]]; then
      echo "  does not lie under //?/GLOBALROOT/SystemRoot/" >&2
      status=1
    fi
  done <<<"$values"
done
for default in "Program Files/Common Files/SSL" "Program Files/OpenSSL"; do
  if grep -aqF "$default" "$program"; then
    echo "$program still holds OpenSSL's default folder \"$default\"" >&2
    status=1
  fi
done
exit $status
