#!/usr/bin/env bash
# Makes a smart card for the tests: a SoftHSM2 token with an RSA key pair generated on the token
# and a self-signed signing certificate stored on it, the way a card issuer leaves one.
#   make-card.sh DIR LABEL PIN COMMON-NAME SERIAL
# DIR/softhsm2.conf   point SOFTHSM2_CONF at it (the token lives in DIR/tokens)
# DIR/card.der        the certificate (subject C=CN, O=Card Org, CN=COMMON-NAME; digitalSignature)
# The token's user PIN is PIN; nothing of it is left in any other file. The scratch NSS database
# that made the key is removed: the card alone holds the key and the certificate.
set -euo pipefail

dir=${1:?usage: make-card.sh DIR LABEL PIN COMMON-NAME SERIAL}
label=$2 pin=$3 cn=$4 serial=$5
library=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)/softhsm/libsofthsm2.so
mkdir -p "$dir/tokens"
cat > "$dir/softhsm2.conf" <<EOF
directories.tokendir = $dir/tokens
objectstore.backend = file
log.level = ERROR
EOF
export SOFTHSM2_CONF="$dir/softhsm2.conf"
softhsm2-util --init-token --free --label "$label" --pin "$pin" --so-pin "so-$pin" >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
certutil -N -d "sql:$work" --empty-password
modutil -dbdir "sql:$work" -add card -libfile "$library" -force >/dev/null
printf '%s\n' "$pin" > "$work/pin"
head -c 2048 /dev/urandom > "$work/noise"
# NSS writes subject strings most significant RDN last.
certutil -S -d "sql:$work" -h "$label" -f "$work/pin" -z "$work/noise" -x -n card -t ",," \
  -k rsa -g 2048 -m "$serial" -v 24 -s "CN=$cn,O=Card Org,C=CN" --keyUsage digitalSignature \
  >/dev/null 2>&1
certutil -L -d "sql:$work" -h "$label" -f "$work/pin" -n "$label:card" -r > "$dir/card.der"
echo "$library" > "$dir/library"
