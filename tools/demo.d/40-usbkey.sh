#!/usr/bin/env bash
# GetKeyID with a software USB key: softskf (tools/softskf) is installed as the USB-key
# library into a throwaway system library directory, which a demo build of the host was compiled
# to look in; its state file says which keys are plugged in.
set -euo pipefail
. "$(dirname "$0")/lib.bash"

HOST="$BUILD_DIR/host/tessora-host-usbkey-demo"
SOFTSKF="$BUILD_DIR/tools/softskf/libsoftskf.so"
LIBDIR="$BUILD_DIR/demo/usbkey-system-lib"
echo "== USB key: GetKeyID through a software SKF library"
require "$HOST" "$CLIENT"
[ -f "$SOFTSKF" ] || fail "$SOFTSKF is missing (make demo builds it; was the build complete?)"

WORK="$(mktemp -d)"
trap 'rm -rf "$WORK" "$LIBDIR"' EXIT
export SOFTSKF_STATE="$WORK/softskf.state"
export LANG=C.UTF-8
unset LC_ALL LC_MESSAGES

# ask_key SERIAL REQUEST...: the requests go to one host; its GetKeyID (randomId "id") answers
# SERIAL, or fails when SERIAL is "-".
ask_key() {
  local expected=$1 code
  shift
  ask "$HOST" "$WORK/exchange.txt" "$@"
  echo
  code=$(errorcode "$WORK/exchange.txt" id)
  if [ "$expected" = - ]; then
    [ -n "$code" ] && [ "$code" != 0 ] || fail "GetKeyID should have failed, answered ${code:-nothing}"
  else
    [ "$code" = 0 ] && [ "$(result "$WORK/exchange.txt" id)" = "$expected" ] ||
      fail "GetKeyID should have answered $expected"
  fi
}
# Rewrites the keys that are plugged in (one state-file line per argument); the load and unload
# events softskf has recorded so far are kept.
keys() {
  {
    printf '%s\n' "$@"
    grep '^@' "$SOFTSKF_STATE" 2>/dev/null || true
  } >"$WORK/next"
  mv "$WORK/next" "$SOFTSKF_STATE"
}

mkdir -p "$LIBDIR"
cp "$SOFTSKF" "$LIBDIR/libVELK_UKEY_GMAPI.so"
echo "installed softskf as $LIBDIR/libVELK_UKEY_GMAPI.so"

echo "-- one key plugged in, serial number 4A31000123"
keys '[device]' 'name = DemoKey' 'serial = 4A31000123'
ask_key 4A31000123 '{"function":"GetKeyID","params":[""],"randomId":"id"}' \
    '{"function":"GetLastErrorDesc","params":[]}'

echo "-- a second key plugged in: the key is no longer unique"
keys '[device]' 'name = DemoKey' 'serial = 4A31000123' \
     '[device]' 'name = OtherKey' 'serial = 4A31000124'
ask_key - '{"function":"GetKeyID","params":[""],"randomId":"id"}' \
  '{"function":"GetLastErrorDesc","params":[]}'

echo "-- both keys pulled out"
keys '# no keys'
ask_key - '{"function":"GetKeyID","params":[""],"randomId":"id"}' \
  '{"function":"GetLastErrorDesc","params":[]}'

echo "softskf was loaded $(grep -c '^@load' "$SOFTSKF_STATE") times and unloaded" \
  "$(grep -c '^@unload' "$SOFTSKF_STATE") times:"
echo "each GetKeyID releases the library before it answers."
echo
