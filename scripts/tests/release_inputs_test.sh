#!/usr/bin/env bash
# scripts/release refuses what it cannot make a release from, before it
# builds or writes anything: each case names a missing, unreadable or wrong
# input, or an output folder in use, and expects the command to fail with a
# message that names the problem, to print no private key, and to leave
# neither the output folder nor a half-made one beside it.
#
#   release_inputs_test.sh BUILD_DIR
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build_dir=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

(
  cd "$work"
  umask 077
  openssl genpkey -algorithm ed25519 -out release-key.pem
  openssl req -x509 -newkey rsa:2048 -nodes -keyout signer-key.pem -out signer.pem -days 2 \
    -subj "/CN=Quorvane test publisher" -addext extendedKeyUsage=codeSigning
  openssl req -x509 -newkey rsa:2048 -nodes -keyout other-key.pem -out other.pem -days 2 \
    -subj "/CN=Someone else"
  openssl req -newkey rsa:2048 -nodes -keyout encrypted-plain.pem -out /dev/null -subj /CN=x
  openssl pkey -in encrypted-plain.pem -aes256 -passout pass:secret -out encrypted-key.pem
  openssl pkcs12 -export -in signer.pem -inkey signer-key.pem -passout pass:secret -out signer.p12
  printf 'not a key\n' >garbage.pem
  printf 'MZ service\n' >service.exe
  mkdir folder
) >/dev/null 2>&1

# name | options that replace or add to the valid ones | text the message holds
cases=(
  "no version|--version=|--version is missing"
  "a version that is none|--version=1.2|is not a version like"
  "no release key|--signing-key=|--signing-key is missing"
  "a missing release key|--signing-key=$work/absent.pem|release signing key $work/absent.pem does not exist"
  "a folder as the release key|--signing-key=$work/folder|$work/folder is not a file"
  "a release key that is none|--signing-key=$work/garbage.pem|is not an Ed25519 private key"
  "a missing certificate|--code-signing-cert=$work/absent.pem|code-signing certificate $work/absent.pem does not exist"
  "a certificate that is none|--code-signing-cert=$work/garbage.pem|is not a PEM certificate"
  "a missing code-signing key|--code-signing-key=$work/absent.pem|code-signing key $work/absent.pem does not exist"
  "a code-signing key that is none|--code-signing-key=$work/garbage.pem|cannot be read as a private key"
  "another certificate's key|--code-signing-key=$work/other-key.pem|is not the key of the certificate"
  "an encrypted key without its password|--code-signing-key=$work/encrypted-key.pem|a password file may be missing"
  "a PKCS#12 file and a certificate|--code-signing-pkcs12=$work/signer.p12|give either --code-signing-pkcs12 or"
  "a PKCS#12 file without its password|--code-signing-cert= --code-signing-key= --code-signing-pkcs12=$work/signer.p12|PKCS#12 file $work/signer.p12 cannot be read"
  "a missing service|--service=$work/absent.exe|service executable $work/absent.exe does not exist"
  "an output folder in use|--out=$work/used|exists and is not an empty folder"
  "a store that is no S3 address|--publish=https://example.invalid/bucket|is not an address like s3://bucket"
  "a test setting that is none|--test-build-setting=CMAKE_CXX_COMPILER=/bin/false|--test-build-setting takes NAME=VALUE"
)
if (($(id -u) != 0)); then
  cp "$work/release-key.pem" "$work/unreadable.pem" && chmod 000 "$work/unreadable.pem"
  cases+=("an unreadable release key|--signing-key=$work/unreadable.pem|$work/unreadable.pem cannot be read")
fi

for entry in "${cases[@]}"; do
  IFS='|' read -r name changes expected <<<"$entry"
  declare -A given=(
    [--version]=1.2.4 [--signing-key]="$work/release-key.pem"
    [--code-signing-cert]="$work/signer.pem" [--code-signing-key]="$work/signer-key.pem"
    [--service]="$work/service.exe" [--out]="$work/out/release"
  )
  for change in $changes; do given[${change%%=*}]=${change#*=}; done
  arguments=(--build-dir "$build_dir")
  for option in "${!given[@]}"; do
    [[ -n "${given[$option]}" ]] && arguments+=("$option" "${given[$option]}")
  done
  rm -rf "$work/out" "$work/used"
  mkdir -p "$work/used" && touch "$work/used/earlier-file"
  status=0
  "$source_dir/scripts/release" "${arguments[@]}" >"$work/stdout" 2>"$work/stderr" </dev/null || status=$?
  complaint=
  ((status != 0)) || complaint="it succeeded"
  grep -qF -- "$expected" "$work/stderr" || complaint+=" no \"$expected\" in: $(cat "$work/stderr")"
  [[ ! -e "$work/out" || -z "$(ls -A "$work/out")" ]] || complaint+=" left: $(ls -A "$work/out")"
  [[ "$(ls -A "$work/used")" == earlier-file ]] || complaint+=" changed the folder in use"
  # No line of any private key's PEM body, nor the password.
  for key in release-key.pem signer-key.pem other-key.pem encrypted-key.pem; do
    while IFS= read -r line; do
      [[ "$line" == -----* ]] && continue
      ! grep -qF -- "$line" "$work/stdout" "$work/stderr" || complaint+=" printed $key"
    done <"$work/$key"
  done
  ! grep -q secret "$work/stdout" "$work/stderr" || complaint+=" printed the password"
  if [[ -n "$complaint" ]]; then
    echo "FAILED: $name:$complaint" >&2
    failures=$((failures + 1))
  else
    echo "ok: $name"
  fi
  unset given
done
((failures == 0))
