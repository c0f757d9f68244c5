#!/usr/bin/env bash
# Drives tovek-sign as a user would and checks its signatures with OpenSSL's
# own command line, which shares no code with ours.
set -euo pipefail
SIGN=${1:?usage: sign_cli_test.sh path/to/tovek-sign}
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
fails=0
check() { # name, condition command...
  local name=$1; shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; fails=$((fails+1)); fi
}
status() { set +e; "$@" >"$T/out" 2>"$T/err"; echo $? >"$T/rc"; set -e; }

# Usage and exit status 2.
cat >"$T/usage" <<'U'
Usage:
  tovek-sign headers --device-id <id> --method <METHOD> --url <PATH_WITH_QUERY> [--body-file <file>] [--key-dir /etc/tovek]
  tovek-sign pubkey [--key-dir /etc/tovek]

Notes:
  - --url must match the request URL exactly as sent, including query ordering and URL encoding.
  - Do not sort or normalize query parameters; server verifies against the raw original URL.
U
for args in "" "sign" "Headers"; do
  status "$SIGN" $args
  check "usage for '$args' exits 2" test "$(cat "$T/rc")" = 2
  check "usage text for '$args'" cmp -s "$T/err" "$T/usage"
  check "no stdout for '$args'" test ! -s "$T/out"
done

# pubkey creates the pair once and prints the same key again.
K="$T/keys/a"
status "$SIGN" pubkey --key-dir "$K"
check "pubkey exits 0" test "$(cat "$T/rc")" = 0
pub1=$(cat "$T/out")
check "pubkey is 43 chars" test ${#pub1} -eq 43
check "pubkey matches file" test "$pub1" = "$(cat "$K/device_ed25519.pub")"
check "key file 86 bytes" test "$(stat -c %s "$K/device_ed25519.key")" = 86
check "key file mode 600" test "$(stat -c %a "$K/device_ed25519.key")" = 600
check "pub file mode 644" test "$(stat -c %a "$K/device_ed25519.pub")" = 644
check "no temporaries" test "$(ls "$K" | wc -l)" = 2
status "$SIGN" pubkey -key-dir="$K"
check "second pubkey identical" test "$(cat "$T/out")" = "$pub1"

# Fixed timestamp and nonce: identical output, verifiable by openssl.
printf '{"x":"y"}' >"$T/body"
run_headers() { "$SIGN" headers --device-id dev-7 --method post --url '/devices/dev-7/endpoint?b=2&a=%2F' \
  --body-file "$T/body" --key-dir "$K" --timestamp 1700000000 --nonce AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA; }
run_headers >"$T/h1"
run_headers >"$T/h2"
check "fixed inputs give identical headers" cmp -s "$T/h1" "$T/h2"
check "five header lines" test "$(wc -l <"$T/h1")" = 5
check "header names as written" test "$(cut -d: -f1 "$T/h1" | tr '\n' ' ')" = \
  "X-TOVEK-Device-Id X-TOVEK-Timestamp X-TOVEK-Nonce X-TOVEK-Body-Sha256 X-TOVEK-Signature "
val() { grep "^$1: " "$T/h1" | cut -d' ' -f2-; }
check "body hash" test "$(val X-TOVEK-Body-Sha256)" = "$(sha256sum "$T/body" | cut -d' ' -f1)"

# Public key file -> DER SubjectPublicKeyInfo for openssl.
to_der() {
  local b64; b64=$(cat "$1"); while [ $(( ${#b64} % 4 )) -ne 0 ]; do b64="$b64="; done
  { printf '\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00'; printf '%s' "$b64" | basenc --base64url -d; } >"$2"
}
to_der "$K/device_ed25519.pub" "$T/pub.der"
printf 'TOVEK1\nPOST\n/devices/dev-7/endpoint?b=2&a=%%2F\n1700000000\nAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n%s\n' \
  "$(val X-TOVEK-Body-Sha256)" >"$T/msg"
val X-TOVEK-Signature | base64 -d >"$T/sig"
check "signature is 64 bytes" test "$(stat -c %s "$T/sig")" = 64
check "openssl verifies the signature" openssl pkeyutl -verify -pubin -inkey "$T/pub.der" -keyform DER -rawin \
  -in "$T/msg" -sigfile "$T/sig"
sed -i 's/^POST$/post/' "$T/msg"
check "lower-case method does not verify" bash -c "! openssl pkeyutl -verify -pubin -inkey '$T/pub.der' -keyform DER -rawin -in '$T/msg' -sigfile '$T/sig' >/dev/null 2>&1"

# Without a body file the hash is that of zero bytes; nonce and time are fresh.
"$SIGN" headers --device-id d --method GET --url /x --key-dir "$K" >"$T/h3"
check "empty body hash" grep -qx 'X-TOVEK-Body-Sha256: e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' "$T/h3"
check "fresh nonce is 32 chars" test "$(grep X-TOVEK-Nonce "$T/h3" | cut -d' ' -f2 | tr -d '\n' | wc -c)" = 32

# Errors: exit 1, one error line, nothing on stdout.
status "$SIGN" headers --method GET --url /x --key-dir "$K"
check "missing flags exit 1" test "$(cat "$T/rc")" = 1
check "missing flags text" test "$(cat "$T/err")" = "missing required flags: --device-id, --method, --url"
check "missing flags no stdout" test ! -s "$T/out"

# A lone public key file names an identity whose private key is gone: it is
# refused and nothing is written over it.
mkdir -p "$T/keys/lonepub"; cp "$K/device_ed25519.pub" "$T/keys/lonepub/"
status "$SIGN" pubkey --key-dir "$T/keys/lonepub"
check "lone pub exit 1" test "$(cat "$T/rc")" = 1
check "lone pub partial keypair text" test "$(cat "$T/err")" = "partial keypair on disk (missing one of key/pub)"
check "lone pub writes nothing" test "$(ls "$T/keys/lonepub")" = device_ed25519.pub
check "lone pub unchanged" test "$(cat "$T/keys/lonepub/device_ed25519.pub")" = "$pub1"

# A whole private key alone gets its public file back, same identity.
mkdir -p "$T/keys/lonekey"; cp "$K/device_ed25519.key" "$T/keys/lonekey/"
status "$SIGN" pubkey --key-dir "$T/keys/lonekey"
check "lone key exits 0" test "$(cat "$T/rc")" = 0
check "lone key keeps the identity" test "$(cat "$T/out")" = "$pub1"
check "lone key: pub restored" test "$(cat "$T/keys/lonekey/device_ed25519.pub")" = "$pub1"

# A private key alone that is not a whole key is left alone.
mkdir -p "$T/keys/partial"; printf 'AAAA' >"$T/keys/partial/device_ed25519.key"
for sub in pubkey headers; do
  if [ $sub = pubkey ]; then status "$SIGN" pubkey --key-dir "$T/keys/partial"
  else status "$SIGN" headers --device-id d --method GET --url /x --key-dir "$T/keys/partial"; fi
  check "$sub partial keypair exit 1" test "$(cat "$T/rc")" = 1
  check "$sub partial keypair text" test "$(cat "$T/err")" = "partial keypair on disk (missing one of key/pub)"
  check "$sub partial keypair writes nothing" test "$(ls "$T/keys/partial")" = device_ed25519.key
done

status "$SIGN" headers --bogus 1
check "unknown flag exit 1" test "$(cat "$T/rc")" = 1
check "unknown flag message twice" test "$(grep -c 'flag provided but not defined: -bogus' "$T/err")" = 2
check "flag list shows defaults" grep -q 'directory containing keypair (default "/etc/tovek")' "$T/err"
status "$SIGN" pubkey -h
check "help exit 1" test "$(cat "$T/rc")" = 1
check "help error line" test "$(tail -n1 "$T/err")" = "flag: help requested"
# A body file that cannot be read whole is an error, never an empty body.
mkdir -p "$T/bodydir"
status "$SIGN" headers --device-id d --method GET --url /x --key-dir "$K" --body-file "$T/missing"
check "missing body exit 1" test "$(cat "$T/rc")" = 1
check "missing body no stdout" test ! -s "$T/out"
check "missing body text" test "$(cat "$T/err")" = "read body file: open $T/missing: no such file or directory"
status "$SIGN" headers --device-id d --method GET --url /x --key-dir "$K" --body-file "$T/bodydir"
check "directory body exit 1" test "$(cat "$T/rc")" = 1
check "directory body no stdout" test ! -s "$T/out"
check "directory body text" test "$(cat "$T/err")" = "read body file: read $T/bodydir: is a directory"

[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; exit 1; }
echo "all checks passed"
