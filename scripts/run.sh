#!/usr/bin/env bash
# Installs what is missing, builds the development build, serves the
# development page on http://127.0.0.1:3000/ and starts the application from
# its bundle (under Xvfb when there is no display).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEELHAVEN_DEV=ON >/dev/null
cmake --build build -j"$(nproc)" --target keelhaven
cmake --install build --prefix build/install >/dev/null

node scripts/serve_frontend.mjs 3000 &
server=$!
trap 'kill $server 2>/dev/null || true' EXIT

app=build/install/Keelhaven.app/Contents/MacOS/keelhaven
if [ -n "${DISPLAY:-}" ]; then
  "$app"
else
  echo "No display: running under Xvfb" >&2
  xvfb-run -a -s "-screen 0 1920x1080x24" "$app"
fi
