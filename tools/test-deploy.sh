#!/usr/bin/env bash
# Deployment tests on a finished release build, as root:
# - the install layout and the Debian package's contents;
# - the unit under a real systemd: a container booted from this machine's
#   own files (writes kept in memory, a network of its own) runs the service
#   of an earlier www-data package, gets the package installed over it, and
#   serves, rotates its log and is backed up, sandbox and all;
# - the package installed on this machine with apt-get, its unit verified and
#   rated by systemd-analyze (offline: PID 1 here is not systemd), and, while
#   it is installed, the packaged relay behind nginx with Chromium, its
#   console behind nginx, the example backends and the backup command
#   (tests/deploy); then removed.
#   tools/test-deploy.sh [build-folder]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(realpath "${1:-build}")
step() { printf '\n==== %s\n' "$*"; }
fail() { echo "$*" >&2; exit 1; }

stage=$(mktemp -d)
installed=no
made_state_dir=no
made_user=no
container_root=
mounted=no
made_nspawn_run=no
nspawn_pid=
init_pid=
cleanup() {
  if [[ -n $nspawn_pid ]]; then
    if [[ -z $init_pid ]] || ! in_container systemctl --check-inhibitors=no poweroff >/dev/null 2>&1; then
      kill -TERM "$nspawn_pid" 2>/dev/null || true
    fi
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  if [[ $mounted == yes ]]; then umount "$container_root"; fi
  # rmdir, never rm -r: a folder that is still a view of / stays.
  if [[ -n $container_root ]]; then rmdir "$container_root"; fi
  if [[ $made_nspawn_run == yes ]]; then
    rmdir /run/systemd/nspawn/propagate /run/systemd/nspawn/locks /run/systemd/nspawn 2>/dev/null || true
  fi
  if [[ $installed == yes ]]; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quorvel >/dev/null
  fi
  # The package leaves its working folder (and any database) and its user
  # behind on purpose.
  if [[ $made_state_dir == yes ]]; then rm -rf /var/lib/quorvel; fi
  if [[ $made_user == yes ]] && getent passwd quorvel >/dev/null; then userdel quorvel; fi
  if [[ $made_user == yes ]] && getent group quorvel >/dev/null; then groupdel quorvel; fi
  rm -rf "$stage"
}
trap cleanup EXIT

# Retries a command for up to 30 s.
wait_for() {
  local what=$1
  shift
  for ((i = 0; i < 1500; i++)); do
    if "$@"; then return 0; fi
    sleep 0.02
  done
  fail "never happened: $what"
}
in_container() { nsenter -t "$init_pid" -a -- "$@"; }
# The container's systemd: the first process of that name below nspawn.
find_container_init() {
  local pids=("$nspawn_pid") next pid
  while ((${#pids[@]})); do
    next=()
    for pid in "${pids[@]}"; do
      for child in $(pgrep -P "$pid"); do
        if [[ $(ps -o comm= -p "$child") == systemd ]]; then
          init_pid=$child
          return 0
        fi
        next+=("$child")
      done
    done
    pids=("${next[@]}")
  done
  kill -0 "$nspawn_pid" 2>/dev/null || fail "the container ended:"$'\n'"$(cat "$stage/container.log")"
  return 1
}
service_listens() { in_container bash -c ': </dev/tcp/127.0.0.1/8080 && : </dev/tcp/127.0.0.1/8081' 2>/dev/null; }
client() { in_container node "$PWD/tests/deploy/support/service_client.mjs" "$@"; }
expect_equal() { [[ $2 == "$3" ]] || fail "$1: \"$2\", expected \"$3\""; }

step "deploy: cmake --install layout"
DESTDIR="$stage/install" cmake --install "$build" --prefix /usr/local >/dev/null
for path in bin/quorvel bin/quorvel-backup bin/quorvel-operator share/man/man1/quorvel.1.gz; do
  [[ -s $stage/install/usr/local/$path ]] || fail "cmake --install put no /usr/local/$path"
done
# A plain install puts the unit in place exactly as the documentation shows it.
cmp deploy/quorvel.service "$stage/install/usr/local/lib/systemd/system/quorvel.service"
cmp deploy/logrotate-quorvel "$stage/install/etc/logrotate.d/quorvel"

step "deploy: Debian package"
rm -f "$build"/quorvel_*.deb
log=$(cd "$build" && cpack -G DEB 2>&1) || { echo "$log"; exit 1; }
debs=("$build"/quorvel_*.deb)
deb=$(realpath "${debs[0]}")
echo "$(basename "$deb"): $(stat -c %s "$deb") bytes"
contents=$(dpkg-deb -c "$deb")
for path in ./usr/bin/quorvel ./usr/bin/quorvel-backup ./usr/bin/quorvel-operator \
    ./usr/lib/systemd/system/quorvel.service \
    ./etc/logrotate.d/quorvel ./usr/share/man/man1/quorvel.1.gz \
    ./usr/share/doc/quorvel/copyright ./usr/share/doc/quorvel/README.md \
    ./usr/share/doc/quorvel/nginx-quorvel.conf ./usr/share/doc/quorvel/nginx-quorvel-console.conf; do
  grep -q " $path\$" <<<"$contents" || fail "package lacks $path"
done
# An edited rotation survives upgrades.
expect_equal conffiles "$(dpkg-deb -I "$deb" conffiles)" /etc/logrotate.d/quorvel
depends=$(dpkg-deb -f "$deb" Depends)
# libargon2-1 comes from the libraries the programs link (shlibdeps).
for need in adduser sqlite3 libargon2-1; do
  grep -qw "$need" <<<"$depends" || fail "Depends lacks $need: $depends"
done
if dpkg-query -W -f='${Status}' quorvel 2>/dev/null | grep -q installed; then
  fail "a quorvel package is already installed here; not touching it"
fi

step "deploy: the unit under systemd, upgraded from the www-data package"
# The root file system seen read-only, without what is mounted on it; the
# container writes into memory on top. Up to sysinit.target only: no timers
# (apt's among them) and no services of this machine.
[[ -e /run/systemd/nspawn ]] || made_nspawn_run=yes
container_root=$(mktemp -d /tmp/quorvel-root.XXXXXX)
mount -o bind,ro / "$container_root"
mounted=yes
# The checkout and the build folder keep their paths inside, even under
# /tmp, which the container has of its own.
timeout 600 systemd-nspawn --quiet --register=no --keep-unit --link-journal=no --boot --volatile=overlay \
  --private-network --machine="quorvel-test-$$" -D "$container_root" --bind-ro="$PWD" --bind-ro="$build" \
  -- systemd.unit=sysinit.target \
  >"$stage/container.log" 2>&1 &
nspawn_pid=$!
wait_for "the container starts systemd" find_container_init
wait_for "the container's systemd answers" in_container test -S /run/systemd/private
boot=$(in_container systemctl is-system-running --wait) || true
[[ $boot == running || $boot == degraded ]] || fail "the container's systemd is $boot"
# The container starts with no quorvel at all, whatever this machine has.
in_container sh -c 'rm -rf /var/lib/quorvel /var/log/quorvel; if id quorvel >/dev/null 2>&1; then userdel quorvel; fi'

# The earlier package: the program and a unit running it as www-data with
# the database in /var/lib/quorvel, serving a conversation.
in_container sh -euc '
  install -m 0755 "$1" /usr/bin/quorvel
  install -d -o www-data -g www-data -m 0750 /var/lib/quorvel
  printf "%s\n" "[Service]" "ExecStart=/usr/bin/quorvel --log-level=warn" "User=www-data" "Group=www-data" \
    "WorkingDirectory=/var/lib/quorvel" "UMask=0027" >/usr/lib/systemd/system/quorvel.service
  systemctl daemon-reload
  systemctl start quorvel' sh "$build/quorvel"
wait_for "the www-data service listens" service_listens
session=$(client chat "written before the upgrade")

in_container env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >/dev/null
state=$(in_container systemctl is-active quorvel) ||
  fail "the service after the upgrade is $state:"$'\n'"$(in_container journalctl -u quorvel -o cat --no-pager | tail -n 20)"
main_pid=$(in_container systemctl show -p MainPID --value quorvel)
expect_equal "the relay's user" "$(in_container ps -o user= -p "$main_pid")" quorvel
expect_equal "the working folder" "$(in_container stat -c '%U:%G %a' /var/lib/quorvel)" "quorvel:quorvel 750"
stray=$(in_container find /var/lib/quorvel \( ! -user quorvel -o ! -group quorvel \) -printf '%p %u:%g\n')
[[ -z $stray ]] || fail "not given to quorvel:"$'\n'"$stray"
wait_for "the upgraded service listens" service_listens
expect_equal "the conversation after the upgrade" "$(client history "$session" 2)" \
  "written before the upgrade"$'\n'"Echo: written before the upgrade"
echo "upgraded: $(in_container find /var/lib/quorvel -printf '%P ' | xargs)"

online=$(in_container systemd-analyze security quorvel | grep 'Overall exposure level')
echo "systemd-analyze security quorvel (in the container): ${online#→ }"
listening=$(in_container ss -Hltn 'sport = :8080' | awk '{ print $4 }')
expect_equal "the public port listens on" "$listening" 127.0.0.1:8080
expect_equal "the error log" "$(in_container stat -c '%U:%G %a' /var/log/quorvel/quorvel.error.log)" "quorvel:quorvel 600"

# Backups while it serves, by root with the default database and by the
# service's user, leaving nothing in the working folder the relay could not open.
in_container quorvel-backup /root/quorvel.db
in_container runuser -u quorvel -- quorvel-backup -d /var/lib/quorvel/quorvel.db /tmp/quorvel.db
for copy in /root/quorvel.db /tmp/quorvel.db; do
  expect_equal "messages of the session in $copy" \
    "$(in_container sqlite3 -bail "$copy" "SELECT count(*) FROM messages WHERE session_id = '$session'")" 2
done
stray=$(in_container find /var/lib/quorvel ! -user quorvel)
[[ -z $stray ]] || fail "a backup left: $stray"

# logrotate as its daily run does it: the log moves aside and the reload
# makes the relay open a new one.
in_container runuser -u quorvel -- sh -c 'echo "an entry before the rotation" >>/var/log/quorvel/quorvel.error.log'
in_container logrotate -f /etc/logrotate.d/quorvel
in_container grep -q 'an entry before the rotation' /var/log/quorvel/quorvel.error.log.1 ||
  fail "the rotated log lacks its entry"
wait_for "the relay reopens its error log" in_container test -e /var/log/quorvel/quorvel.error.log
reopened() { in_container journalctl -u quorvel -o cat | grep -q 'error log reopened'; }
wait_for "the relay says it reopened its error log" reopened

in_container systemctl stop quorvel
expect_equal "the stopped service" "$(in_container systemctl show -p Result -p ExecMainStatus quorvel | sort | xargs)" \
  "ExecMainStatus=0 Result=success"
echo "served, backed up, rotated and stopped: $(in_container ls /var/log/quorvel | xargs)"
in_container systemctl --check-inhibitors=no poweroff 2>/dev/null
wait "$nspawn_pid" || true
nspawn_pid=
umount "$container_root"
mounted=no
rmdir "$container_root"
container_root=

step "deploy: the package on this machine"
[[ -e /var/lib/quorvel ]] || made_state_dir=yes
getent passwd quorvel >/dev/null || made_user=yes
if [[ $made_state_dir == yes ]]; then
  # What an earlier package left with its service stopped: www-data's folder
  # and database, which only the package can give to quorvel here.
  install -d -o www-data -g www-data -m 0750 /var/lib/quorvel
  setpriv --reuid=www-data --regid=www-data --init-groups -- \
    sqlite3 -bail /var/lib/quorvel/quorvel.db 'PRAGMA journal_mode = WAL; CREATE TABLE t (x)' >/dev/null
fi
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$deb" >/dev/null
installed=yes
version=$(/usr/bin/quorvel --version)
expect_equal "the version line" "$version" "Version: Quorvel v1.0.2"
unit=/usr/lib/systemd/system/quorvel.service
# verify exits 0 on unknown keys and bad values; any report is a failure.
report=$(systemd-analyze verify "$unit" 2>&1) || true
[[ -z $report ]] || fail "systemd-analyze verify $unit:"$'\n'"$report"
# The packaged unit is the documented one with the packaged program's path.
diff <(sed 's#^ExecStart=/usr/bin/quorvel #ExecStart=/usr/local/bin/quorvel #' "$unit") deploy/quorvel.service
# Without systemd as PID 1, systemd-analyze rates the installed unit offline,
# by its full name or path; `systemd-analyze security quorvel` needs a manager.
security=$(systemd-analyze security --offline=yes quorvel.service 2>&1) || fail "$security"
overall=$(grep 'Overall exposure level' <<<"$security") || fail "$security"
echo "systemd-analyze security --offline=yes quorvel.service: ${overall#→ }"
grep -Eq ': [0-9.]+ (OK|SAFE|PERFECT)' <<<"$overall" || { echo "$security"; fail "the unit is exposed"; }
# Every setting the manual page lists is shown in the unit.
for setting in $(zcat /usr/share/man/man1/quorvel.1.gz | grep -o 'QUORVEL_[A-Z][A-Z_]*' | sort -u); do
  grep -Eq "^#?Environment=$setting=" "$unit" || fail "the unit does not show $setting"
done
IFS=: read -r _ _ uid _ _ home shell < <(getent passwd quorvel)
if ((uid >= 1000)) || [[ $home != /var/lib/quorvel || $shell != /usr/sbin/nologin ]]; then
  fail "user quorvel is no system user: $(getent passwd quorvel)"
fi
if [[ $made_state_dir == yes ]]; then
  stray=$(find /var/lib/quorvel \( ! -user quorvel -o ! -group quorvel \) -printf '%p %u:%g\n')
  [[ -z $stray ]] || fail "not given to quorvel:"$'\n'"$stray"
  expect_equal /var/lib/quorvel "$(stat -c '%U:%G %a' /var/lib/quorvel)" "quorvel:quorvel 750"
fi
if command -v man >/dev/null; then
  MANWIDTH=200 man quorvel 2>/dev/null | grep -q -- '--internal-port' || fail "man quorvel shows no options"
fi
echo "installed: $version"

step "deploy: the packaged relay and its console behind nginx, the example backends and backups"
QUORVEL_BIN=/usr/bin/quorvel QUORVEL_BACKUP=/usr/bin/quorvel-backup node --test tests/deploy/

step "deploy: removal"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q quorvel >/dev/null
installed=no
[[ ! -e /usr/bin/quorvel && ! -e /usr/bin/quorvel-backup && ! -e /usr/bin/quorvel-operator && ! -e $unit && ! -e /etc/logrotate.d/quorvel ]] ||
  fail "files left after removal"
echo "removed"
