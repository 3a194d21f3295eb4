#!/usr/bin/env bash
# Installs the Debian packages Pelmox builds and tests with. Idempotent: it asks apt only for what is missing,
# and refreshes the package lists only when something has to be installed.
set -euo pipefail

packages=(
  g++ make cmake ninja-build ccache pkg-config
  libboost1.81-dev libboost-system1.81-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libtomlplusplus-dev libpugixml-dev
  libcli11-dev libspdlog-dev libfmt-dev libsimdjson-dev libnghttp2-dev
  googletest libgtest-dev libgmock-dev
  jq ca-certificates curl openssl nghttp2-client clang-14 libclang-rt-14-dev clang-format-14
  chromium
  python3
)
# `install-deps.sh bench` adds what `make bench` measures with: hyperfine and time for start-up, wrk for load, and
# nginx as the yardstick that the service's static files are compared with (its package is kept from starting a
# system-wide server on port 80).
bench=false
[ "${1:-}" = bench ] && bench=true && packages+=(wrk nginx-light hyperfine time)
# The web client's bundles and the browser tests need Node.js with npm; the machine's own copy serves when present.
command -v node >/dev/null 2>&1 && command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "install-deps: installing ${missing[*]}"
  $sudo apt-get update -qq
  policy=/usr/sbin/policy-rc.d
  if $bench && [ ! -e "$policy" ]; then
    trap '$sudo rm -f "$policy"' EXIT
    printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" > /dev/null
    $sudo chmod +x "$policy"
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm projects installed from their lockfiles, each only when its lockfile changed since its last install:
# web/ has the Markdown renderer and sanitiser that the build bundles into the pages and the browser-test driver;
# tests/peers/ has the real peers the tests talk to (MCP servers, WeChat Work's callback library).
root="$(cd "$(dirname "$0")/.." && pwd)"
for dir in "$root/web" "$root/tests/peers"; do
  if [ -f "$dir/package-lock.json" ] && { [ ! -f "$dir/node_modules/.package-lock.json" ] ||
       [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; }; then
    echo "install-deps: npm ci in ${dir#$root/}/"
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
done
