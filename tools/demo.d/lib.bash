# Sourced by the demo's sections: how they talk to the host, wait and fail. (Not a section: the
# demo runs only the .sh files of this folder.)
CLIENT="$BUILD_DIR/tools/nmclient/tessora-nmclient"
# Every wait of the demo ends after this many seconds.
DEMO_TIMEOUT="${DEMO_TIMEOUT:-60}"

# Ends the section, and so the demo, with the reason.
fail() {
  echo "demo: FAILED: $*" >&2
  exit 1
}

# require FILE...: each is an executable of the build.
require() {
  local file
  for file; do
    [ -x "$file" ] || fail "$file is missing (make demo builds it; was the build complete?)"
  done
}

# wait_for WHAT COMMAND...: runs COMMAND until it succeeds, for at most DEMO_TIMEOUT seconds.
wait_for() {
  local what=$1 deadline=$((SECONDS + DEMO_TIMEOUT))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || fail "no $what within $DEMO_TIMEOUT s"
    sleep 0.2
  done
}

# ask HOST OUT REQUEST...: the requests go to HOST as a browser sends them, through
# tessora-nmclient: each once the previous answer is back, the input closed after the last one.
# The exchange is printed (long lines shortened) and kept whole in OUT.
ask() {
  local host=$1 out=$2
  shift 2
  if ! "$CLIENT" --full --timeout "$DEMO_TIMEOUT" "$host" "$@" >"$out"; then
    sed -E 's/^(.{200}).+$/\1 …/' "$out"
    fail "the host did not answer every request within $DEMO_TIMEOUT s (the exchange is above)"
  fi
  sed -E 's/^(.{200}).+$/\1 …/' "$out"
}

# result OUT ID / errorcode OUT ID: the "result" text and the "errorcode" of the response with
# randomId ID in an exchange kept by ask.
result() {
  LC_ALL=C grep -ao "\"result\":\"[^\"]*\",\"randomId\":\"$2\"" "$1" |
    sed 's/^"result":"\([^"]*\)".*/\1/'
}
errorcode() {
  LC_ALL=C grep -aoE "\"errorcode\":-?[0-9]+,\"result\":(\"[^\"]*\"|[a-z0-9]+),\"randomId\":\"$2\"" "$1" |
    sed 's/^"errorcode":\([-0-9]*\).*/\1/'
}

# expect_ok OUT ID...: each of these responses has errorcode 0.
expect_ok() {
  local out=$1 id code
  shift
  for id; do
    code=$(errorcode "$out" "$id")
    [ "$code" = 0 ] || fail "request $id answered errorcode ${code:-(none)}"
  done
}
