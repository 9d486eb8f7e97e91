#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test: the C++
# suites (window tests under Xvfb when there is no display) and the WhatsApp
# bridge script's own tests.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKEELHAVEN_WERROR=ON >/dev/null
cmake --build build -j"$(nproc)"
cmake --install build --prefix build/install >/dev/null

run_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1920x1080x24" "$@"; fi
}

status=0
(cd build && run_display ctest --output-on-failure -j2 --timeout 300) || status=1
# The page API's declarations (frontend/keelhaven.d.ts) against API.md.
(cd frontend && npm test) || status=1
if [ -d sidecar/node_modules ]; then
  (cd sidecar && npm test) || status=1
else
  echo "warning: the WhatsApp bridge's tests were not run (it needs Node.js 20 or later)" >&2
fi
exit $status
