#!/usr/bin/env bash
# The packager's build: a Release build installed to /usr, the .deb made by
# CPack and inspected, lintian (no error, no warning) and the unit's exposure
# by `systemd-analyze security` (at most 2.0); then, when run as root, the
# package installed on this machine, its user, unit and programs checked (the
# installed server, started by its unit with the unit's whole sandbox, answers
# a sale against a simulated terminal on a virtual line), and the package
# removed and purged.
#   scripts/package.sh [BUILD_DIR]     (default: build-release)
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build-release}
jobs=$(nproc)

fail() { echo "package: $*" >&2; exit 1; }

# A packager's build: warnings are errors only when TARVINA_WERROR=ON is in the
# environment (the test command sets it, so the Release build stays clean; a
# packager with another compiler should not fail on a new warning).
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DTARVINA_WERROR="${TARVINA_WERROR:-OFF}" >/dev/null
cmake --build "$dir" -j"$jobs"
rm -f "$dir"/tarvina_*.deb
(cd "$dir" && cpack -G DEB >/dev/null)
deb=$(ls "$dir"/tarvina_*.deb)
echo "built $deb"

# ---- what the package holds
contents=$(dpkg-deb --contents "$deb" | awk '{print $6}')
for f in ./usr/bin/tarvina ./usr/bin/tarvina-cli ./usr/bin/tarvina-sim ./etc/tarvina/Tarvina.ini \
    ./lib/systemd/system/tarvina.service ./etc/xdg/autostart/tarvina.desktop \
    ./usr/share/doc/tarvina/README.md ./usr/share/doc/tarvina/protocol.md \
    ./usr/share/doc/tarvina/copyright ./usr/share/doc/tarvina/changelog.gz \
    ./usr/share/man/man1/tarvina.1.gz ./usr/share/man/man1/tarvina-cli.1.gz \
    ./usr/share/man/man1/tarvina-sim.1.gz; do
  grep -qx "$f" <<<"$contents" || fail "$f missing from the package"
done
depends=$(dpkg-deb --field "$deb" Depends)
for lib in libc6 libstdc++6; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
ctl=$(mktemp -d)
unpacked=$(mktemp -d)
trap 'rm -rf "$ctl" "$unpacked"' EXIT
dpkg-deb --control "$deb" "$ctl"
[ "$(cat "$ctl/conffiles")" = $'/etc/tarvina/Tarvina.ini\n/etc/xdg/autostart/tarvina.desktop' ] ||
  fail "conffiles: $(cat "$ctl/conffiles")"
for s in postinst prerm postrm; do
  [ -x "$ctl/$s" ] || fail "maintainer script $s missing"
  sh -n "$ctl/$s" || fail "maintainer script $s does not parse"
done
grep -q "useradd --system" "$ctl/postinst" || fail "postinst creates no user"
if grep -Eq "systemctl +(enable|start)|deb-systemd" "$ctl/postinst"; then
  fail "postinst enables or starts the service"
fi
echo "package contents, Depends ($depends), conffiles and maintainer scripts: ok"

# ---- lintian: no error and no warning. The informational tags it prints
# (-I) are left: compiler flags the build does not set, and no SysV init
# script, which a systemd-only service does not need.
command -v lintian >/dev/null || fail "lintian missing (scripts/install-deps.sh installs it)"
lint_rc=0
lint=$(lintian --fail-on error,warning "$deb" 2>&1) || lint_rc=$?
lint=$(grep -v "running with root privileges" <<<"$lint" || true)
[ -z "$lint" ] || echo "$lint"
[ "$lint_rc" -eq 0 ] || fail "lintian: errors or warnings (exit status $lint_rc)"
echo "lintian: $(grep -c '^E:' <<<"$lint" || true) errors, $(grep -c '^W:' <<<"$lint" || true) warnings"

# ---- the packaged unit's exposure as systemd rates it (0 best, 10 worst)
dpkg-deb -x "$deb" "$unpacked"
security=$(systemd-analyze security --offline=yes "$unpacked/lib/systemd/system/tarvina.service" 2>&1) ||
  fail "systemd-analyze security: $security"
exposure=$(sed -n 's/.*Overall exposure level for tarvina\.service: \([0-9.]*\).*/\1/p' <<<"$security")
[ -n "$exposure" ] || fail "systemd-analyze security gave no figure: $security"
echo "systemd-analyze security --offline=yes tarvina.service: exposure $exposure (at most 2.0)"
if ! awk -v e="$exposure" 'BEGIN { exit !(e <= 2.0) }'; then
  grep '✗' <<<"$security" || true
  fail "the unit's exposure $exposure is above 2.0"
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "package: not root: the package is not installed here"
  exit 0
fi

# ---- installed on this machine
if dpkg -s tarvina >/dev/null 2>&1; then
  # A machine that runs Tarvina for real keeps its package and configuration.
  echo "package: tarvina is already installed here: the package is not tried on this machine"
  exit 0
fi
dpkg -i "$deb" >/dev/null
# Installed by this check: a failed check purges it too, or the next run would
# take it for a real installation and try nothing.
installed_here=1
trap 'rm -rf "$ctl" "$unpacked"; [ -z "$installed_here" ] || dpkg --purge tarvina >/dev/null || true' EXIT
[ "$(/usr/bin/tarvina --version)" = "tarvina $(dpkg-deb --field "$deb" Version)" ] ||
  fail "tarvina --version: $(/usr/bin/tarvina --version)"
id -nG tarvina | tr ' ' '\n' | grep -qx dialout || fail "user tarvina is not in dialout: $(id -nG tarvina)"
[ "$(getent passwd tarvina | cut -d: -f7)" = /usr/sbin/nologin ] || fail "user tarvina has a login shell"
[ ! -e /etc/systemd/system/multi-user.target.wants/tarvina.service ] || fail "the service was enabled"
man -w tarvina tarvina-cli tarvina-sim >/dev/null 2>&1 || ! command -v man >/dev/null ||
  fail "man does not find the manual pages"
if command -v systemd-analyze >/dev/null; then
  systemd-analyze verify /lib/systemd/system/tarvina.service || fail "systemd-analyze verify"
  echo "systemd-analyze verify tarvina.service: ok"
else
  echo "package: systemd-analyze missing: the unit is not verified"
fi

# ---- the installed server, started by its unit
# The unit runs with its whole sandbox (user namespace, system call filter,
# device list, read-only system, no capability) where a service manager can
# start it: this machine's systemd, or, where systemd does not run the
# machine (a container, a build machine), a private one booted in namespaces
# of its own. Where neither can be had, the server runs as the unit's user
# by setpriv and the sandbox is not tried. The serial port is a simulated
# UniCredit terminal on a virtual line, named by a link under
# /dev/serial/by-id as a shop names a USB adapter.
as_tarvina=(setpriv --reuid=tarvina --regid=tarvina --init-groups --)
# Not under /tmp or /root, which the unit hides.
work=$(mktemp -d /var/lib/tarvina-check.XXXXXX)
chmod 0755 "$work"
chown tarvina: "$work"
mode="" in_sd=() sd_unshare="" sd_pid="" sim_pid="" srv_pid="" by_id="" made_by_id="" cgroups_before=""
cgroups() { find /sys/fs/cgroup -mindepth 1 -maxdepth 2 -type d 2>/dev/null | sort; }
new_cgroups() { comm -13 <(echo "$cgroups_before") <(cgroups); }
stop_private_systemd() {
  [ -n "$sd_unshare" ] || return 0
  # Killing the namespace's first process ends every process in it; unshare
  # itself only waits for that one.
  [ -n "$sd_pid" ] || sd_pid=$(awk '{print $1}' "/proc/$sd_unshare/task/$sd_unshare/children" 2>/dev/null) || true
  kill -KILL "${sd_pid:-$sd_unshare}" 2>/dev/null || true
  wait "$sd_unshare" 2>/dev/null || true
  sd_unshare="" sd_pid=""
  # The control groups of its units stay in this machine's hierarchy: remove
  # those that were not there before (rmdir takes only empty ones).
  local d _
  for _ in 1 2 3 4 5; do
    for d in $(new_cgroups); do
      find "$d" -depth -type d -exec rmdir {} + 2>/dev/null || true
    done
    [ -z "$(new_cgroups)" ] && break
    sleep 0.2
  done
}
boot_private_systemd() {
  command -v unshare >/dev/null && command -v nsenter >/dev/null || return 1
  mkdir "$work/units"
  cp /lib/systemd/system/tarvina.service "$work/units/"
  printf '[Unit]\nDescription=Tarvina package check\nDefaultDependencies=no\n' >"$work/units/tarvina-check.target"
  cgroups_before=$(cgroups)
  # It sees none of this machine's units (a booted sysinit.target would,
  # among others, empty /tmp), and what it writes lands on file systems of
  # its own: /tmp, /var/tmp, /var/log, /run. Its network is its own too.
  unshare --pid --mount --uts --ipc --net --fork --mount-proc --propagation private sh -c '
    set -e
    for d in /tmp /var/tmp /var/log /run /etc/systemd/system /lib/systemd/system /usr/lib/systemd/system \
        /lib/systemd/system-generators /usr/lib/systemd/system-generators; do
      if [ -d "$d" ]; then mount -t tmpfs -o mode=0755 tarvina-check "$d"; fi
    done
    chmod 1777 /tmp /var/tmp
    cp "$1"/* /lib/systemd/system/
    exec env container=tarvina-check /lib/systemd/systemd --unit=tarvina-check.target --log-target=console
  ' sh "$work/units" >"$work/systemd.out" 2>&1 &
  sd_unshare=$!
  local _ state=""
  for _ in $(seq 100); do
    sd_pid=$(awk '{print $1}' "/proc/$sd_unshare/task/$sd_unshare/children" 2>/dev/null) || true
    if [ -n "$sd_pid" ]; then
      # In its process namespace too: systemd answers only a peer it can see.
      in_sd=(nsenter -t "$sd_pid" -m -n -p)
      state=$("${in_sd[@]}" systemctl is-system-running 2>/dev/null) || true
      if [ "$state" = running ] || [ "$state" = degraded ]; then return 0; fi
    fi
    sleep 0.1
  done
  echo "package: no private systemd (${state:-not started}): $(tail -3 "$work/systemd.out")"
  stop_private_systemd
  in_sd=()
  return 1
}
cleanup() {
  local p
  if [ "$mode" = host ] || [ "$mode" = private ]; then
    "${in_sd[@]}" timeout 30 systemctl stop tarvina.service 2>/dev/null || true
  fi
  if [ "$mode" = host ]; then
    rm -rf /run/systemd/system/tarvina.service.d
    systemctl daemon-reload || true
    rm -f /var/log/tarvina/package-check.log
  fi
  stop_private_systemd
  for p in $srv_pid $sim_pid; do
    kill "$p" 2>/dev/null || true
    wait "$p" 2>/dev/null || true
  done
  [ -z "$by_id" ] || rm -f "$by_id"
  [ -z "$made_by_id" ] || rmdir /dev/serial/by-id /dev/serial 2>/dev/null || true
  rm -rf "$work" "$ctl" "$unpacked"
  mode="" srv_pid="" sim_pid="" by_id="" made_by_id="" in_sd=()
}
trap 'cleanup; [ -z "$installed_here" ] || dpkg --purge tarvina >/dev/null || true' EXIT

if [ -d /run/systemd/system ]; then
  mode=host
elif boot_private_systemd; then
  mode=private
else
  mode=setpriv
  echo "package: no service manager here: the server runs as user tarvina, without the unit's sandbox"
fi

# A command, not a function: a function sent to the background runs in a
# subshell, $! is that subshell, and killing it would leave the program running.
"${as_tarvina[@]}" /usr/bin/tarvina-sim unicredit --link "$work/pos4" >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do grep -q "^ready" "$work/sim.out" && break; sleep 0.1; done
grep -q "^ready" "$work/sim.out" || fail "tarvina-sim did not start: $(cat "$work/sim.out")"
[ -d /dev/serial/by-id ] || { mkdir -p /dev/serial/by-id; made_by_id=1; }
by_id=/dev/serial/by-id/tarvina-package-check-$$
ln -s "$(readlink "$work/pos4")" "$by_id"
journal=/var/log/tarvina/package-check.log   # the unit's LogsDirectory
[ "$mode" != setpriv ] || journal=$work/journal.log
printf '[Serial]\nCOM4=%s\n[Journal]\nFile=%s\n' "$by_id" "$journal" >"$work/Tarvina.ini"

# The unit as packaged, with a drop-in that names the check's configuration
# and port, sends standard output to a file (there may be no journald) and
# needs nothing of a booted system.
start_server() {
  if [ "$mode" = setpriv ]; then
    "${as_tarvina[@]}" /usr/bin/tarvina --headless --config "$work/Tarvina.ini" --port "$port" >"$work/srv.out" 2>&1 &
    srv_pid=$!
    return
  fi
  printf '%s\n' "[Unit]" "DefaultDependencies=no" "[Service]" "ExecStart=" \
    "ExecStart=/usr/bin/tarvina --headless --config $work/Tarvina.ini --port $port" \
    "StandardOutput=file:$work/srv.out" "StandardError=inherit" "Restart=no" |
    "${in_sd[@]}" sh -c 'mkdir -p /run/systemd/system/tarvina.service.d &&
      cat >/run/systemd/system/tarvina.service.d/package-check.conf'
  "${in_sd[@]}" systemctl daemon-reload
  "${in_sd[@]}" systemctl start tarvina.service || fail "systemctl start tarvina: $(cat "$work/srv.out" 2>/dev/null)"
}
stop_server() {
  if [ "$mode" = setpriv ]; then
    kill "$srv_pid" 2>/dev/null || true
    wait "$srv_pid" 2>/dev/null || true
    srv_pid=""
  else
    "${in_sd[@]}" systemctl stop tarvina.service
  fi
}
listening=""
for attempt in 1 2 3; do
  port=$((20000 + RANDOM % 30000))
  rm -f "$work/srv.out"
  start_server
  for _ in $(seq 100); do grep -q "Server activ\|Server inactiv" "$work/srv.out" 2>/dev/null && break; sleep 0.1; done
  if grep -q "Server activ" "$work/srv.out"; then listening=1; break; fi
  stop_server
done
[ -n "$listening" ] || fail "the installed server did not listen: $(cat "$work/srv.out" 2>/dev/null)"
if [ "$mode" != setpriv ]; then
  # The server runs as the unit says: its user, in dialout, with no
  # capability, no new privileges and a system call filter.
  pid=$("${in_sd[@]}" systemctl show -p MainPID --value tarvina.service)
  status=$("${in_sd[@]}" cat "/proc/$pid/status")
  grep -q "^Uid:[[:space:]]*$(id -u tarvina)[[:space:]]" <<<"$status" || fail "not user tarvina: $status"
  grep "^Groups:" <<<"$status" | grep -qw "$(getent group dialout | cut -d: -f3)" || fail "not in dialout: $status"
  for want in $'CapEff:\t0000000000000000' $'CapBnd:\t0000000000000000' $'NoNewPrivs:\t1' $'Seccomp:\t2'; do
    grep -qx "$want" <<<"$status" || fail "the unit's sandbox is not in force (${want/$'\t'/ }): $status"
  done
fi
reply=$("${in_sd[@]}" /usr/bin/tarvina-cli --port "$port" sale --pos unicredit --com 4 --amount 12.50) ||
  fail "sale: $reply"
[ "$reply" = $'PROCESAREOK\n[ENDPACHET]' ] || fail "sale: $reply"
want="sale unicredit COM4 Suma=12.50: PROCESAREOK, delivered"
journal_text=""
for _ in $(seq 100); do
  journal_text=$("${in_sd[@]}" /usr/bin/tarvina-cli journal --file "$journal" 2>&1) || true
  grep -q "$want" <<<"$journal_text" && break
  sleep 0.1
done
grep -q "$want" <<<"$journal_text" || fail "journal: $journal_text"
stop_server
if [ "$mode" != setpriv ]; then
  # SIGTERM from systemd ends it cleanly.
  result=$("${in_sd[@]}" systemctl show -p Result --value tarvina.service)
  [ "$result" = success ] || fail "the unit stopped with result $result: $(cat "$work/srv.out")"
fi
case $mode in
  host | private)
    echo "installed unit ($mode systemd, sandbox on): the server as tarvina in dialout answered a sale" \
      "on a serial port under /dev/serial/by-id, journalled it in /var/log/tarvina, stopped cleanly: ok" ;;
  setpriv) echo "installed server as user tarvina (no unit sandbox): sale answered, journalled: ok" ;;
esac
cleanup
# Nothing the check started may outlive it (a zombie has ended already).
running_as_tarvina() { ps -u tarvina -o pid=,stat=,args= 2>/dev/null | awk '$2 !~ /^Z/' || true; }
for _ in $(seq 50); do [ -z "$(running_as_tarvina)" ] && break; sleep 0.1; done
left=$(running_as_tarvina)
[ -z "$left" ] || fail "still running as tarvina after the check: $left"

# ---- removed, then purged
dpkg -r tarvina >/dev/null
[ ! -e /usr/bin/tarvina ] && [ ! -e /lib/systemd/system/tarvina.service ] || fail "files left after remove"
[ -e /etc/tarvina/Tarvina.ini ] || fail "remove took the configuration"
dpkg --purge tarvina >/dev/null
installed_here=""
[ ! -e /etc/tarvina ] || fail "/etc/tarvina left after purge"
! dpkg -s tarvina >/dev/null 2>&1 || fail "still installed"
echo "removed and purged cleanly"
