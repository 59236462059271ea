#!/usr/bin/env bash
# Installs what building and testing the relay needs, and nothing that is
# already there. Run as root on Debian 12.
#   tools/setup.sh          build dependencies
#   tools/setup.sh --test   build dependencies plus the browser test tools
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libssl-dev libsqlite3-dev libpq-dev libhiredis-dev libargon2-dev googletest libgtest-dev
)
if [[ "${1:-}" == "--test" ]]; then
  packages+=(chromium clang-14 libclang-rt-14-dev libbenchmark-dev zsh fish
             nginx python3-websockets systemd openssl groff-base dpkg-dev file
             sqlite3 logrotate iproute2 systemd-container prometheus postgresql-15
             redis-server argon2)
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
# Node.js may come from elsewhere than Debian (its own npm included); only a
# missing command calls for Debian's packages.
if [[ "${1:-}" == "--test" ]]; then
  command -v node >/dev/null || missing+=(nodejs)
  command -v npm >/dev/null || missing+=(npm)
fi

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  apt-get update -q
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
