#!/usr/bin/env bash
# Installs what building, running and testing Keelhaven needs on Debian 12.
# Safe to run again: it only installs what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  build-essential cmake pkg-config git ca-certificates
  libwebkit2gtk-4.1-dev libgtk-3-dev libcurl4-openssl-dev libsqlite3-dev sqlite3
  nlohmann-json3-dev libsodium-dev libarchive-dev libexpected-dev libphonenumber-dev libplist-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth dbus-x11 minisign postgresql procps imagemagick strace
  fonts-noto-color-emoji
  clang libclang-rt-14-dev llvm
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# Node.js: any version from 18 on; npm comes with it or as its own package.
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The WhatsApp bridge's protocol library needs Node.js 20 or later; Debian 12's
# own nodejs package is 18. Without it everything else still builds and runs,
# and the bridge's packages and tests are left out with a warning.
node_major=$(node -p 'process.versions.node.split(".")[0]')
dirs=(scripts/local_backend tests/imessage/typedstream_crosscheck)
if [ "$node_major" -ge 20 ]; then
  dirs+=(sidecar)
else
  echo "warning: Node.js $(node --version) found; the WhatsApp bridge needs Node.js 20 or later," >&2
  echo "warning: so its packages are not installed and it will not start." >&2
fi

# Node packages of the WhatsApp bridge, of the local backend, of the
# development page and of the typedstream cross-check, from their lockfiles.
dirs+=(frontend)
for dir in "${dirs[@]}"; do
  if [ -f "$dir/package-lock.json" ]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
# The development page's QR code library, bundled into frontend/vendor/.
(cd frontend && npm run --silent build)
