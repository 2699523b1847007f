#!/usr/bin/env bash
# scripts/run gives the build PLUMTIDE_OAUTH_CLIENT_ID from the environment when it is set, and
# names no client id otherwise. It runs from a copy of the script in a scratch tree, with a
# scripts/setup that does nothing and a cmake stand-in that records each call and "builds" a
# program that only says it ran.
set -euo pipefail
root=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/tree/scripts" "$work/bin"
cp "$root/scripts/run" "$work/tree/scripts/run"
printf '#!/usr/bin/env bash\nexit 0\n' > "$work/tree/scripts/setup"
cat > "$work/bin/cmake" <<'STUB'
#!/usr/bin/env bash
echo "$*" >> "$CMAKE_LOG"
if [ "$1" = --build ]; then
  printf '#!/bin/sh\necho program ran\n' > "$2/plumtide-bot"
  chmod +x "$2/plumtide-bot"
fi
STUB
chmod +x "$work/tree/scripts/setup" "$work/bin/cmake"

run() {  # run LOG [VAR=VALUE...]
  local log=$1
  shift
  mkdir -p "$work/build"
  env -u PLUMTIDE_OAUTH_CLIENT_ID PATH="$work/bin:$PATH" DISPLAY=:99 CMAKE_LOG="$log" \
    PLUMTIDE_BUILD_DIR="$work/build" "$@" "$work/tree/scripts/run"
}

id=0123456789abcdef0123456789abcdef
out=$(run "$work/with.log" PLUMTIDE_OAUTH_CLIENT_ID=$id)
[ "$out" = "program ran" ] || { echo "FAIL: the program did not run: $out"; exit 1; }
grep -q -- "-S . -B $work/build .*-DPLUMTIDE_OAUTH_CLIENT_ID=$id" "$work/with.log" ||
  { echo "FAIL: the configuration did not get the client id:"; cat "$work/with.log"; exit 1; }

run "$work/without.log" >/dev/null
if grep -q PLUMTIDE_OAUTH_CLIENT_ID "$work/without.log"; then
  echo "FAIL: a client id was named without one in the environment:"
  cat "$work/without.log"
  exit 1
fi
echo "ok"
