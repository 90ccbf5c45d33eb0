#!/usr/bin/env bash
# Signing with a certificate of the user's NSS database: a throwaway database with one demo
# certificate in a temporary HOME; the host selects it, reports its properties and signs a message
# attached and detached; openssl verifies both signatures.
set -euo pipefail
. "$(dirname "$0")/lib.bash"

HOST="$BUILD_DIR/host/tessora-host"
echo "== Signing with a certificate of the NSS database"
require "$HOST" "$CLIENT"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
export HOME="$WORK/home"
DB="$HOME/.pki/nssdb"
mkdir -p "$DB"
quiet() { "$@" >/dev/null 2>&1; }

quiet certutil -N -d "sql:$DB" --empty-password
quiet openssl req -x509 -newkey rsa:2048 -nodes -keyout "$WORK/demo.key" -out "$WORK/demo.pem" \
  -subj "/C=CN/O=Tessora Demo/CN=Demo Signer" -days 365 -set_serial 0x0D3A0 \
  -addext "keyUsage=critical,digitalSignature"
quiet openssl pkcs12 -export -inkey "$WORK/demo.key" -in "$WORK/demo.pem" -name demo \
  -passout pass: -out "$WORK/demo.p12"
quiet pk12util -i "$WORK/demo.p12" -d "sql:$DB" -W ""
echo "demo certificate in sql:$DB:"
openssl x509 -in "$WORK/demo.pem" -noout -subject -serial -dates | sed 's/^/  /'

MESSAGE="Pay 100 yuan to Tessora"
REQUESTS=(
  '{"function":"SelectCertificate","params":["Demo Signer","",""],"randomId":"1"}'
)
for type in SubjectDN SubjectCN SerialNumber CSPName CertType IssuerDN ValidFrom ValidTo; do
  REQUESTS+=("{\"function\":\"GetSignCertInfo\",\"params\":[\"$type\"]}")
done
REQUESTS+=(
  "{\"function\":\"SignMsgPKCS7\",\"params\":[\"$MESSAGE\",\"SHA-256\",true],\"randomId\":\"attached\"}"
  "{\"function\":\"SignMsgPKCS7\",\"params\":[\"$MESSAGE\",\"SHA-1\",false],\"randomId\":\"detached\"}"
)

ask "$HOST" "$WORK/exchange.txt" "${REQUESTS[@]}"
expect_ok "$WORK/exchange.txt" 1 attached detached
for form in attached detached; do
  result "$WORK/exchange.txt" "$form" | base64 -d >"$WORK/$form.p7"
done
printf '%s' "$MESSAGE" > "$WORK/message.txt"

echo "openssl verifies the attached signature (the content comes out of it):"
openssl cms -verify -binary -noverify -inform DER -in "$WORK/attached.p7" \
  -out "$WORK/content.txt" 2>&1 | sed 's/^/  /'
cmp -s "$WORK/content.txt" "$WORK/message.txt" || fail "the attached content is not the message"
echo "  content: $(cat "$WORK/content.txt")"
echo "openssl verifies the detached signature against the message:"
openssl cms -verify -binary -noverify -inform DER -in "$WORK/detached.p7" \
  -content "$WORK/message.txt" -out /dev/null 2>&1 | sed 's/^/  /'
echo "structure of the detached SignedData (openssl asn1parse, first lines):"
openssl asn1parse -inform DER -in "$WORK/detached.p7" | head -n 14 | sed 's/^/  /'
