#!/usr/bin/env bash
# Takes the picture of the development page that the README shows: runs the
# demo with scripts/run.sh on a private Xvfb screen the size of the window,
# uses the page as a person trying the demo would (scripts/demo/
# screenshot_driver.js), captures the screen with ImageMagick's `import`, and
# stops the demo.
#
#   scripts/screenshot.sh [--no-build] [OUTPUT.png]    (default frontend/development-page.png)
#
# The WhatsApp connection is replaced by the stand-in of the application tests,
# which offers one QR code, so that nothing leaves the machine.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${KEELHAVEN_SCREENSHOT_DISPLAY:-}" ]; then
  # The window is 1280 x 800 and there is no window manager: the screen is the window.
  exec env KEELHAVEN_SCREENSHOT_DISPLAY=1 xvfb-run -a -s "-screen 0 1280x800x24" "$0" "$@"
fi

run_args=()
output=frontend/development-page.png
for arg in "$@"; do
  case "$arg" in
    --no-build) run_args+=(--no-build) ;;
    *.png) output="$arg" ;;
    *) echo "screenshot.sh: unknown argument $arg" >&2; exit 2 ;;
  esac
done

report="$(mktemp -d)/report.json"
KEELHAVEN_PAGE_DRIVER=scripts/demo/screenshot_driver.js KEELHAVEN_PAGE_REPORT="$report" \
KEELHAVEN_WA_PROTOCOL_MODULE=tests/main/app_fixtures/protocol-stand-in.mjs \
  scripts/run.sh "${run_args[@]}" &
run=$!
stop() {
  kill -TERM "$run" 2>/dev/null || true
  wait "$run" 2>/dev/null || true
  rm -rf "$(dirname "$report")"
}
trap stop EXIT

for ((i = 0; i < 1200; i++)); do
  [ -s "$report" ] && break
  kill -0 "$run" 2>/dev/null || { echo "screenshot.sh: run.sh ended early" >&2; exit 1; }
  sleep 0.5
done
[ -s "$report" ] || { echo "screenshot.sh: the page never became ready" >&2; exit 1; }
if grep -q '"error"' "$report"; then
  echo "screenshot.sh: the page reported $(cat "$report")" >&2
  exit 1
fi
import -window root "$output"
echo "screenshot.sh: wrote $output"
