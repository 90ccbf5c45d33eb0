#!/usr/bin/env bash
# tessora-verify on signatures that openssl makes: attached and detached, then tampered with.
set -euo pipefail
. "$(dirname "$0")/lib.bash"
VERIFY="$BUILD_DIR/tools/verify/tessora-verify"
echo "== Verifying PKCS#7 signatures with tessora-verify"
require "$VERIFY"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
quiet() { "$@" >/dev/null 2>&1; }
# run good|bad ARGS...: tessora-verify must accept (good) or refuse (bad) the signature.
run() {
  local expect=$1 status
  shift
  echo "\$ tessora-verify ${*}"
  (cd "$WORK" && env LC_ALL=C.UTF-8 "$VERIFY" "$@" 2>&1) && status=0 || status=$?
  echo "(exit status $status)"
  echo
  if [ "$expect" = good ]; then
    [ "$status" = 0 ] || fail "tessora-verify refused a good signature"
  else
    [ "$status" != 0 ] || fail "tessora-verify accepted what it should refuse"
  fi
}

quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/signer.key" -out "$WORK/signer.pem" \
  -subj "/O=Tessora Demo/CN=Demo Signer" -days 30
printf 'Pay 100 to account 7' > "$WORK/message.txt"
for form in attached detached; do
  extra=""
  [ "$form" = attached ] && extra="-nodetach"
  openssl cms -sign -binary -noattr -md sha256 $extra -in "$WORK/message.txt" \
    -signer "$WORK/signer.pem" -inkey "$WORK/signer.key" -outform DER |
    base64 > "$WORK/$form.b64"
done

run good attached RSA attached.b64
run good detached RSA detached.b64 message.txt
printf 'Pay 900 to account 7' > "$WORK/tampered.txt"
echo "-- the message changed after signing:"
run bad detached RSA detached.b64 tampered.txt
echo "-- the signature algorithm named wrongly:"
run bad attached SM2 attached.b64
echo "-- a file that is not there:"
run bad attached RSA missing.b64
