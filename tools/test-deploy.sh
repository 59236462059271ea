#!/usr/bin/env bash
# Deployment tests on a finished release build: the install layout, the
# Debian package installed and removed for real (as root, through apt-get),
# its systemd unit verified, and, while it is installed, the packaged relay
# behind nginx with Chromium plus the example backends (tests/deploy).
#   tools/test-deploy.sh [build-folder]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
step() { printf '\n==== %s\n' "$*"; }

stage=$(mktemp -d)
installed=no
made_state_dir=no
cleanup() {
  if [[ $installed == yes ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quorvel >/dev/null
  fi
  # The package leaves its working folder (and any database) behind on purpose.
  if [[ $made_state_dir == yes ]]; then rm -rf /var/lib/quorvel; fi
  rm -rf "$stage"
}
trap cleanup EXIT

step "deploy: cmake --install layout"
DESTDIR="$stage" cmake --install "$build" --prefix /usr/local >/dev/null
test -x "$stage/usr/local/bin/quorvel"
test -s "$stage/usr/local/share/man/man1/quorvel.1.gz"
# A plain install puts the unit in place exactly as the documentation shows it.
cmp deploy/quorvel.service "$stage/usr/local/lib/systemd/system/quorvel.service"

step "deploy: Debian package"
rm -f "$build"/quorvel_*.deb
log=$(cd "$build" && cpack -G DEB 2>&1) || { echo "$log"; exit 1; }
debs=("$build"/quorvel_*.deb)
deb=$(realpath "${debs[0]}")
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/quorvel ./usr/lib/systemd/system/quorvel.service ./usr/share/man/man1/quorvel.1.gz \
    ./usr/share/doc/quorvel/copyright ./usr/share/doc/quorvel/README.md; do
  grep -q " $path\$" <<<"$contents" || { echo "package lacks $path"; exit 1; }
done

if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q installed; then
  echo "a quorvel package is already installed here; not touching it"
  exit 1
fi
[[ -e /var/lib/quorvel ]] || made_state_dir=yes
installed=yes
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >/dev/null

version=$(/usr/bin/quorvel --version)
[[ $version == "Version: Quorvel v1.0.2" ]] || { echo "unexpected version line: $version"; exit 1; }
unit=/usr/lib/systemd/system/quorvel.service
# verify exits 0 on unknown keys and bad values; any report is a failure.
report=$(systemd-analyze verify "$unit" 2>&1) || true
[[ -z $report ]] || { echo "systemd-analyze verify $unit:"; echo "$report"; exit 1; }
# The packaged unit is the documented one with the packaged program's path.
diff <(sed 's#^ExecStart=/usr/bin/quorvel #ExecStart=/usr/local/bin/quorvel #' "$unit") deploy/quorvel.service
if [[ $made_state_dir == yes ]]; then
  [[ $(stat -c '%U:%G %a' /var/lib/quorvel) == "www-data:www-data 750" ]] || { echo "working folder:"; stat /var/lib/quorvel; exit 1; }
fi
if command -v man >/dev/null; then
  MANWIDTH=200 man quorvel 2>/dev/null | grep -q -- '--internal-port' || { echo "man quorvel shows no options"; exit 1; }
fi
echo "installed: $version"

step "deploy: the packaged relay behind nginx, and the example backends"
QUORVEL_BIN=/usr/bin/quorvel node --test tests/deploy/

step "deploy: removal"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quorvel >/dev/null
installed=no
[[ ! -e /usr/bin/quorvel && ! -e $unit ]] || { echo "files left after removal"; exit 1; }
echo "removed"
