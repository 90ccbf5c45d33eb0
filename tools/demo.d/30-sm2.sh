#!/usr/bin/env bash
# SM2 signing with a USB key, played by the software token: `tessora-softtoken init` makes an SM2
# identity in a throwaway home, `tessora-providers add` registers the token's SKF library, and the
# host selects the token's certificate and signs attached and detached (GM/T 0010). The PIN prompt
# is the host's real GTK window on a private X server, answered by xdotool as a person would.
# Each signature is verified twice: by tessora-verify, and by openssl pkeyutl over the message
# with the certificate's public key and the default signer ID of GM/T 0009.
set -euo pipefail
. "$(dirname "$0")/lib.bash"

HOST="$BUILD_DIR/host/tessora-host"
PROVIDERS="$BUILD_DIR/tools/providers/tessora-providers"
SOFTTOKEN="$BUILD_DIR/tools/softtoken/tessora-softtoken"
VERIFY="$BUILD_DIR/tools/verify/tessora-verify"
echo "== SM2 signing with a USB key (the software token)"
require "$HOST" "$PROVIDERS" "$SOFTTOKEN" "$VERIFY" "$CLIENT"
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (scripts/install-deps.sh installs it)"
done

WORK="$(mktemp -d)"
XVFB_PID=""
cleanup() {
  [ -n "$XVFB_PID" ] && kill "$XVFB_PID" 2>/dev/null
  rm -rf "$WORK"
}
trap cleanup EXIT
export HOME="$WORK/home" XDG_CONFIG_HOME="$WORK/home/.config" LANG=C.UTF-8
unset SOFTSKF_STATE LC_ALL LC_MESSAGES
mkdir -p "$HOME"
PIN=246810
PROVIDER="Tessora software token"

"$SOFTTOKEN" init --pin "$PIN" --name "Demo SM2 Signer" | sed 's/^/  /'
"$PROVIDERS" add "$PROVIDER" "$(dirname "$SOFTTOKEN")/libtessora-softtoken.so"
"$PROVIDERS" list | sed 's/^/  /'
echo "tessora-providers check shows what the token holds:"
"$PROVIDERS" check "$PROVIDER" | sed 's/^/  /'

# A private X server for the PIN prompt.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
XVFB_PID=$!
read -r -t "$DEMO_TIMEOUT" display <&3 || fail "Xvfb did not start within $DEMO_TIMEOUT s"
export DISPLAY=":$display"

# The person: when the PIN prompt shows, type the PIN and press Return; one prompt for each
# signature.
prompt_shown() {
  window=$(xdotool search --onlyvisible --name "PIN Required" 2>/dev/null | head -n 1) &&
    [ -n "$window" ]
}
# The prompt just answered is gone (the next signature's prompt is another window).
prompt_gone() {
  ! xdotool search --onlyvisible --name "PIN Required" 2>/dev/null | grep -qx "$window"
}
person() {
  local n
  for n in 1 2; do
    wait_for "PIN prompt for signature $n of 2" prompt_shown
    sleep 0.3
    xdotool type --delay 20 "$PIN"
    xdotool key Return
    echo "  (the PIN prompt came up and the PIN was typed: $n)"
    wait_for "close of PIN prompt $n after the PIN was typed" prompt_gone
  done
}

MESSAGE="Pay 100 yuan to Tessora, 签名演示"
REQUESTS=(
  "{\"function\":\"SetSM2CSPList\",\"params\":[\"$PROVIDER\"],\"randomId\":\"list\"}"
  '{"function":"SelectCertificate","params":["Demo SM2 Signer","",""],"randomId":"select"}'
)
for type in SubjectDN SerialNumber CSPName CertType CertContent; do
  REQUESTS+=("{\"function\":\"GetSignCertInfo\",\"params\":[\"$type\"],\"randomId\":\"$type\"}")
done
REQUESTS+=(
  "{\"function\":\"SignMsgPKCS7\",\"params\":[\"$MESSAGE\",\"\",true],\"randomId\":\"attached\"}"
  "{\"function\":\"SignMsgPKCS7\",\"params\":[\"$MESSAGE\",\"\",false],\"randomId\":\"detached\"}"
)
person &
PERSON_PID=$!
# The host's input stays open until both signatures are back, as a browser keeps it open.
if ! (ask "$HOST" "$WORK/exchange.txt" "${REQUESTS[@]}"); then
  kill "$PERSON_PID" 2>/dev/null || true
  exit 1
fi
wait "$PERSON_PID" || fail "the PIN prompts were not both answered (see above)"
expect_ok "$WORK/exchange.txt" list select attached detached

echo "the chosen certificate:"
for type in SubjectDN SerialNumber CSPName CertType; do
  printf '  %-13s %s\n' "$type" "$(result "$WORK/exchange.txt" "$type")"
done
for form in attached detached; do
  result "$WORK/exchange.txt" "$form" >"$WORK/$form.b64"
  base64 -d "$WORK/$form.b64" >"$WORK/$form.p7"
done
printf '%s' "$MESSAGE" >"$WORK/message.txt"
result "$WORK/exchange.txt" CertContent | base64 -d >"$WORK/signer.der"
openssl x509 -inform DER -in "$WORK/signer.der" -pubkey -noout >"$WORK/signer.pub"

echo "tessora-verify checks both signatures:"
(cd "$WORK" && "$VERIFY" attached SM2 attached.b64) | sed 's/^/  /'
(cd "$WORK" && "$VERIFY" detached SM2 detached.b64 message.txt) | sed 's/^/  /'

# OpenSSL 3.0 does not read the GM/T 0010 content types, so the SignedData is taken apart: the
# encryptedDigest is the last OCTET STRING of the structure, and it holds the DER r and s.
echo "openssl pkeyutl verifies r and s over the message (SM3 with Z, ID 1234567812345678):"
for form in attached detached; do
  offset=$(openssl asn1parse -inform DER -in "$WORK/$form.p7" | grep 'OCTET STRING' | tail -n 1 |
    cut -d: -f1 | tr -d ' ')
  openssl asn1parse -inform DER -in "$WORK/$form.p7" -strparse "$offset" -out "$WORK/$form.sig" \
    -noout
  printf '  %s: ' "$form"
  openssl pkeyutl -verify -pubin -inkey "$WORK/signer.pub" -rawin -digest sm3 \
    -pkeyopt distid:1234567812345678 -in "$WORK/message.txt" -sigfile "$WORK/$form.sig"
done
echo "structure of the detached SignedData (openssl asn1parse, first lines):"
openssl asn1parse -inform DER -in "$WORK/detached.p7" | head -n 12 | sed 's/^/  /'
echo
