#!/usr/bin/env bash
# release-sign --verify answers as the installer does: only an archive signed
# with the trusted key's private half, under the name it lies under and
# unchanged since, passes.
#
#   verify_test.sh RELEASE_SIGN
set -euo pipefail
tool=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

key=$("$tool" --generate-key release-key.pem)
other_key=$("$tool" --generate-key other-key.pem)
printf 'the program\n' >installer.exe
zip -q -X plain.zip installer.exe
make_signed() {
  cp plain.zip "$1"
  "$tool" "$1" release-key.pem >/dev/null
}
make_signed quorvane-nimbrel-installer-1.2.4-windows.zip
make_signed changed-1.2.4-windows.zip
# A byte of the entry's data, past the local header.
printf 'X' | dd of=changed-1.2.4-windows.zip bs=1 seek=40 conv=notrunc status=none
make_signed signed-as-another-name.zip
mv signed-as-another-name.zip renamed-1.2.4-windows.zip
cp plain.zip unsigned-1.2.4-windows.zip
printf 'not an archive' >not-a-zip.zip

# archive | public key | exit status | text on standard output or error
cases=(
  "quorvane-nimbrel-installer-1.2.4-windows.zip|$key|0|Verified quorvane-nimbrel-installer-1.2.4-windows.zip"
  "quorvane-nimbrel-installer-1.2.4-windows.zip|$other_key|1|does not verify against the trusted key"
  "changed-1.2.4-windows.zip|$key|1|does not verify against the trusted key"
  "renamed-1.2.4-windows.zip|$key|1|does not verify against the trusted key"
  "unsigned-1.2.4-windows.zip|$key|1|unsigned-1.2.4-windows.zip: "
  "not-a-zip.zip|$key|1|file is not a ZIP archive"
  "absent.zip|$key|1|cannot open absent.zip"
  "quorvane-nimbrel-installer-1.2.4-windows.zip|${key:0:40}|2|Public key has to be exactly 32 bytes"
  "quorvane-nimbrel-installer-1.2.4-windows.zip|not base64!|2|the public key: "
)
failures=0
for entry in "${cases[@]}"; do
  IFS='|' read -r archive public_key expected_status expected_text <<<"$entry"
  status=0
  output=$("$tool" --verify "$archive" "$public_key" 2>&1) || status=$?
  if [[ $status != "$expected_status" || "$output" != *"$expected_text"* ]]; then
    echo "FAILED: $archive with key ${public_key:0:8}...: status $status, \"$output\"" >&2
    failures=$((failures + 1))
  else
    echo "ok: $archive with key ${public_key:0:8}...: $status"
  fi
done
((failures == 0))
