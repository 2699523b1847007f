#!/usr/bin/env bash
# The real program under Xvfb: it shows the page (its inline start script allowed by the policy
# the shell serves), a second start hands over to the first and brings its window forward (and
# waits while the first still holds the single-instance lock alone, before registering), and
# an outside link clicked in the page goes to the system browser (a stand-in handler registered
# through the desktop's own mime settings), not into the window. The switches that keep the GL
# driver out of the window's own process reach neither the page's process nor the browser; the
# page's process runs its scripts without the engine's compilers, the browser with them.
# Needs the display of scripts/with-services (PLUMTIDE_TEST_DISPLAY) and a session bus.
set -euo pipefail
binary=$1
if [ -z "${PLUMTIDE_TEST_DISPLAY:-}" ]; then
  echo "window_test: PLUMTIDE_TEST_DISPLAY is not set (run under scripts/with-services)" >&2
  exit 77
fi
export DISPLAY=$PLUMTIDE_TEST_DISPLAY
work=$(mktemp -d)
first=""
cleanup() {
  if [ -n "$first" ]; then kill "$first" 2>/dev/null || true; wait "$first" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work/home XDG_CONFIG_HOME=$work/config XDG_DATA_HOME=$work/data XDG_CACHE_HOME=$work/cache
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" "$XDG_CACHE_HOME"
opened=$work/opened.txt
gl_switches='GDK_GL=${GDK_GL-} __EGL_VENDOR_LIBRARY_DIRS=${__EGL_VENDOR_LIBRARY_DIRS-} JSC_useJIT=${JSC_useJIT-}'
clean_switches='GDK_GL= __EGL_VENDOR_LIBRARY_DIRS= JSC_useJIT='
printf '#!/bin/sh\nprintf "%%s %%s\\n" "$1" "%s" >> "%s"\n' "$gl_switches" "$opened" > "$work/browser.sh"
chmod +x "$work/browser.sh"
cat > "$XDG_DATA_HOME/applications/plumtide-test-browser.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Test browser
Exec=$work/browser.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
cat > "$XDG_CONFIG_HOME/mimeapps.list" <<LIST
[Default Applications]
x-scheme-handler/http=plumtide-test-browser.desktop
x-scheme-handler/https=plumtide-test-browser.desktop
LIST

log=$work/first.log
outside="https://example.com/outside-link"
PLUMTIDE_SHELL_TRACE=1 PLUMTIDE_SHELL_TEST_CLICK=$outside PLUMTIDE_SHELL_TEST_EVAL='typeof window.plumtideEarlyCalls' \
  "$binary" >"$log" 2>&1 &
first=$!

wait_for() {  # pattern file seconds (of the clock, not of loop rounds: a loaded machine is slow)
  local deadline=$((SECONDS + $3))
  while [ $SECONDS -lt $deadline ]; do
    if grep -q -- "$1" "$2" 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  if grep -q -- "$1" "$2" 2>/dev/null; then return 0; fi
  echo "window_test: timed out waiting for '$1'" >&2
  cat "$2" >&2
  return 1
}

fail() { echo "window_test: $*" >&2; cat "$log" >&2; exit 1; }

terminate() {  # log what: SIGTERM to the running start, which must end with status 0
  kill -TERM "$first"
  wait_for "shell: terminated" "$1" 30
  local status=0
  wait "$first" || status=$?
  first=""
  [ "$status" -eq 0 ] || fail "$2 ended with status $status after SIGTERM"
}

# The page's own text: its headline, or the line it shows while it reads its state.
wait_for "shell: page-text .*\(PlumTide Bot\|正在读取状态\)" "$log" 120
import -window root "$work/shot.png"
deviation=$(identify -format '%[fx:standard_deviation]' "$work/shot.png")
awk -v d="$deviation" 'BEGIN { exit !(d > 0.02) }' || fail "the screenshot is blank (deviation $deviation)"
colors=$(identify -format '%k' "$work/shot.png")
[ "$colors" -gt 16 ] || fail "the screenshot has only $colors colours"

# The page loads while start-up builds the service, and no call of it is answered before the
# service is bound.
grep -q "shell: first-bridge-answer" "$log" || fail "the page's calls were never answered"
[ "$(grep -n -m1 'shell: bridge-bound' "$log" | cut -d: -f1)" -lt "$(grep -n -m1 'shell: first-bridge-answer' "$log" | cut -d: -f1)" ] ||
  fail "a page call was answered before the service was bound"

# The page's inline start script ran under the policy that the shell serves with the page.
wait_for "shell: test-eval [0-9]* " "$log" 20
grep -q "shell: test-eval [0-9]* object" "$log" || fail "the page's start script did not run"

# The outside link: stopped in the window, handed to the system browser.
wait_for "shell: navigation-blocked-gesture .* $outside" "$log" 20
wait_for "$outside" "$opened" 20
grep -qxF "$outside $clean_switches" "$opened" || fail "the browser was started with the window's switches: $(cat "$opened")"
for child in $(cat /proc/"$first"/task/*/children); do
  if [ "$(cat /proc/"$child"/comm 2>/dev/null)" = WebKitWebProces ]; then
    if tr '\0' '\n' < /proc/"$child"/environ | grep -qE '^(GDK_GL|__EGL_VENDOR_LIBRARY_DIRS)='; then
      fail "the page's process was started with GL switches"
    fi
    tr '\0' '\n' < /proc/"$child"/environ | grep -qx 'JSC_useJIT=false' ||
      fail "the page's process was started with its script compilers"
  fi
done
if grep -q "shell: load-finished .*example.com" "$log"; then fail "the outside page was loaded in the window"; fi

# A second start ends at once and brings the first window forward.
start=$(date +%s)
PLUMTIDE_SHELL_TRACE=1 timeout 20 "$binary" >"$work/second.log" 2>&1 || fail "the second start failed: $(cat "$work/second.log")"
[ $(( $(date +%s) - start )) -lt 15 ] || fail "the second start took too long"
if grep -q "shell: ready" "$work/second.log"; then fail "the second start opened a window of its own"; fi
wait_for "shell: second-instance" "$log" 10
wait_for "shell: window-restored" "$log" 10
wait_for "shell: window-focused" "$log" 10
kill -0 "$first" || fail "the first instance ended"
[ "$(grep -c 'shell: ready' "$log")" -eq 1 ] || fail "more than one window was made"

# SIGTERM (a log-out, a shutdown) ends the program as its window's close does, with status 0.
terminate "$log" "the program"

# A start that finds the single-instance lock held by a start that has not registered yet waits
# for it, and goes on as the one instance once that start has gone without registering.
exec {lock}>"$XDG_CONFIG_HOME/PlumTide Bot/instance.lock"
flock -x "$lock"
waiting_log=$work/waiting.log
PLUMTIDE_SHELL_TRACE=1 "$binary" >"$waiting_log" 2>&1 {lock}>&- &
first=$!
wait_for "shell: instance-lock-waiting" "$waiting_log" 60
if grep -q "shell: ready" "$waiting_log"; then fail "a start went on while the lock was held"; fi
exec {lock}>&-
wait_for "shell: ready" "$waiting_log" 60
terminate "$waiting_log" "the start that waited"

# A start that cannot open the operation journal (a file stands in its folder's place) shows the
# cause in a box of its own before it ends: the user sees it without a terminal.
for folder in "PlumTide Bot" "PlumTide Bot Dev"; do
  rm -rf "$XDG_CONFIG_HOME/$folder/journal"
  mkdir -p "$XDG_CONFIG_HOME/$folder"
  echo garbage > "$XDG_CONFIG_HOME/$folder/journal"
done
fatal_log=$work/fatal.log
PLUMTIDE_SHELL_TRACE=1 "$binary" >"$fatal_log" 2>&1 &
first=$!
wait_for "shell: fatal-box" "$fatal_log" 60
box=""
deadline=$((SECONDS + 30))
while [ -z "$box" ] && [ $SECONDS -lt $deadline ]; do
  box=$(xwininfo -root -children 2>/dev/null | awk '/"PlumTide Bot": \(/ { print $1; exit }')
  [ -n "$box" ] || sleep 0.2
done
[ -n "$box" ] || { cat "$fatal_log" >&2; fail "no box showed the cause"; }
grep -q "deployment: create journal directory" "$fatal_log" || fail "the cause is not on stderr: $(cat "$fatal_log")"
python3 "$(dirname "$0")/../window/x_window.py" close "$box"
status=0
wait "$first" || status=$?
first=""
[ "$status" -eq 1 ] || fail "the start ended with status $status once the box was closed"
echo "window_test: passed"
