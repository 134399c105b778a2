#!/usr/bin/env bash
# The Debian package from end to end, on this machine (CI's fresh Debian 12):
#   sudo scripts/package-test.sh          (BUILD_DIR=build by default; a few minutes)
# Builds quillon and the package (cpack -G DEB), installs it with apt-get, checks the
# installed files, the service's system user and what it owns, the conffiles, the enabled
# units, `systemd-analyze verify` and `systemd-analyze security` (2.0 or lower) of the
# units and the log rotation policy; reinstalls over files of an earlier version to see
# them handed to the user; runs the log bound test against the installed policy; runs the
# installed binary as the service user: the collector's help, and the gateway under
# quillon.service on a private test LAN of namespaces (tests/sim/netns-up.sh, prefix
# "qpk") with a mosquitto broker and the device simulator, until it has polled, written a
# value and restarted itself on a change of /etc/quillon.json. Where systemd is the init
# the unit itself runs (its network namespace set to the test LAN by a drop-in under
# /run); elsewhere tests/packaging/run_as_unit.sh runs its command with the unit's user,
# capabilities and file-system sandbox. Then it removes the package (the conffiles stay,
# as Debian's rules say) and purges it (nothing stays but the system user). It refuses to
# run over a quillon installed by hand, and purges the package on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: needs root (it installs and purges the package): sudo $0" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
scripts/install-deps.sh

fail=0
check() { if eval "$2"; then echo "  ok: $1"; else echo "  FAIL: $1"; fail=1; fi; }
section() { echo; echo "=== package-test: $*"; }
# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
installed() { dpkg-query -W -f='${db:Status-Status}' quillon 2>/dev/null | grep -q '^installed$'; }
known() { dpkg-query -W -f='${db:Status-Status}' quillon 2>/dev/null | grep -qv '^not-installed$'; }

# Everything the package owns or makes, for the checks before and after.
leftovers() {
  local p
  for p in /usr/bin/quillon /etc/quillon.json /etc/logrotate.d/quillon \
           /lib/systemd/system/quillon.service /lib/systemd/system/quillon-logrotate.service \
           /lib/systemd/system/quillon-logrotate.timer /usr/share/doc/quillon \
           /var/log/quillon /var/morvel/quillon /var/lib/logrotate/quillon.status; do
    [ -e "$p" ] || [ -L "$p" ] && echo "$p"
  done
  find /etc/systemd/system /var/lib/systemd/deb-systemd-helper-enabled \
       /var/lib/systemd/deb-systemd-helper-masked -name '*quillon*' 2>/dev/null || true
}

if known; then
  echo "package-test: purging the quillon package left by an earlier run"
  apt-get purge -y -q quillon >/dev/null
fi
# Directories that other runs of quillon (tests, a demo) may have made are kept aside and
# put back at the end, since a purge removes them.
saved=$(mktemp -d /tmp/quillon-package-saved.XXXXXX)
restore() {
  local d
  for d in log/quillon morvel/quillon; do
    if [ -d "$saved/$d" ] && [ ! -e "/var/$d" ]; then
      mkdir -p "$(dirname "/var/$d")" && mv "$saved/$d" "/var/$d"
    fi
  done
  rm -rf "$saved"
}
trap restore EXIT
for d in log/quillon morvel/quillon; do
  if [ -d "/var/$d" ]; then
    mkdir -p "$(dirname "$saved/$d")" && mv "/var/$d" "$saved/$d"
    echo "package-test: /var/$d kept aside until the end"
  fi
done
rmdir /var/morvel 2>/dev/null || true
if [ -n "$(leftovers)" ]; then
  echo "package-test: quillon files exist that no package owns (an installation by hand?):" >&2
  leftovers | sed 's/^/  /' >&2
  echo "package-test: remove them first; this test would overwrite them" >&2
  exit 1
fi

section "building the package"
BUILD_DIR=${BUILD_DIR:-build}
if [ ! -f "$BUILD_DIR/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLON_BUILD_TESTS=OFF \
    -DQUILLON_BUILD_BENCH=OFF ${CMAKE_ARGS:-} >/dev/null
fi
cmake --build "$BUILD_DIR" -j"${JOBS:-2}" --target quillon >/dev/null
rm -f "$BUILD_DIR"/quillon_*.deb
(cd "$BUILD_DIR" && cpack -G DEB) | sed 's/^/  /'
deb=$(ls "$(cd "$BUILD_DIR" && pwd)"/quillon_*.deb)
dpkg-deb --info "$deb" | sed -n 's/^ \(Package\|Version\|Depends\|Suggests\):/  \1:/p'

lan=qpk
cli=${lan}Cli
work=$(mktemp -d /tmp/quillon-package.XXXXXX)
# Where systemd runs: puts quillon.service into the test LAN's namespace.
dropin=/run/systemd/system/quillon.service.d/50-package-test.conf
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [ -e "$dropin" ]; then
    systemctl stop quillon.service >/dev/null 2>&1 || true
    rm -f "$dropin"
    systemctl daemon-reload >/dev/null 2>&1 || true
  fi
  tests/sim/netns-down.sh "$lan" >/dev/null 2>&1 || true
  if known; then apt-get purge -y -q quillon >/dev/null 2>&1 || true; fi
  rm -rf "$work"
  restore
}
trap cleanup EXIT

section "installing $(basename "$deb") with apt-get"
apt-get install -y -q --no-install-recommends "$deb" 2>&1 | grep -E '^(Setting up|Unpacking|E:)' | sed 's/^/  /'
check "the package is installed" installed

section "installed files"
dpkg -L quillon | grep -v '^/\.$' | sed 's/^/  /'
check "/usr/bin/quillon is an executable" '[ -x /usr/bin/quillon ]'
check "its libraries are all found" '! ldd /usr/bin/quillon | grep -q "not found"'
check "the dependencies name the linked libraries" \
  'dpkg-query -W -f="\${Depends}" quillon | grep -q "libmosquitto1" && dpkg-query -W -f="\${Depends}" quillon | grep -q "libsqlite3-0"'
for u in quillon.service quillon-logrotate.service quillon-logrotate.timer; do
  check "unit $u" "[ -f /lib/systemd/system/$u ]"
done
check "the gateway unit starts /usr/bin/quillon" \
  'grep -qx "ExecStart=/usr/bin/quillon -c /etc/quillon.json" /lib/systemd/system/quillon.service'
check "the gateway unit runs it as quillon, without capabilities, umask 0027" \
  'grep -qx "User=quillon" /lib/systemd/system/quillon.service && grep -qx "CapabilityBoundingSet=" /lib/systemd/system/quillon.service && grep -qx "UMask=0027" /lib/systemd/system/quillon.service'
check "the conffiles are /etc/quillon.json, /etc/quillon/environment and /etc/logrotate.d/quillon" \
  '[ "$(dpkg-query -W -f="\${Conffiles}" quillon | awk "{print \$1}" | LC_ALL=C sort | xargs)" = "/etc/logrotate.d/quillon /etc/quillon.json /etc/quillon/environment" ]'
check "the gateway unit reads /etc/quillon/environment when it exists" \
  'grep -qx "EnvironmentFile=-/etc/quillon/environment" /lib/systemd/system/quillon.service'
check "/etc/quillon/environment is the commented example, root's, read by the group quillon (640)" \
  '! grep -qv "^#\|^\$" /etc/quillon/environment && [ "$(stat -c "%U:%G %a" /etc/quillon/environment)" = "root:quillon 640" ] && [ "$(stat -c "%U:%G %a" /etc/quillon)" = "root:quillon 750" ]'
check "/etc/quillon.json is the example, disabled" \
  'grep -q "\"enabled\": false" /etc/quillon.json && ! grep -q "\"enabled\": true" /etc/quillon.json'
check "the system user quillon, its own group, no login, no home" \
  '[ "$(getent passwd quillon | cut -d: -f3)" -lt 1000 ] && [ "$(id -gn quillon)" = quillon ] && getent passwd quillon | grep -q ":/nonexistent:/usr/sbin/nologin$"'
check "/etc/quillon.json is root's, read by the group quillon only (640)" \
  '[ "$(stat -c "%U:%G %a" /etc/quillon.json)" = "root:quillon 640" ]'
for d in /var/log/quillon /var/morvel/quillon; do
  check "$d is the user's, without world access (750)" "[ \"\$(stat -c '%U:%G %a' $d)\" = 'quillon:quillon 750' ]"
done
check "the gateway and the rotation timer are enabled" \
  '[ -L /etc/systemd/system/multi-user.target.wants/quillon.service ] && [ -L /etc/systemd/system/timers.target.wants/quillon-logrotate.timer ]'
if [ -d /run/systemd/system ]; then
  check "the rotation timer is active" 'systemctl is-active --quiet quillon-logrotate.timer'
else
  echo "  note: systemd is not running here: the units are enabled, not started"
fi

section "systemd-analyze verify and the rotation policy"
if systemd-analyze verify /lib/systemd/system/quillon.service /lib/systemd/system/quillon-logrotate.service \
     /lib/systemd/system/quillon-logrotate.timer >"$work/verify.txt" 2>&1; then
  echo "  ok: systemd-analyze verify found nothing to say$(sed 's/^/\n    /' "$work/verify.txt")"
else
  echo "  FAIL: systemd-analyze verify:"; sed 's/^/    /' "$work/verify.txt"; fail=1
fi
check "the timer runs every two minutes" \
  'systemd-analyze calendar "$(sed -n "s/^OnCalendar=//p" /lib/systemd/system/quillon-logrotate.timer)" | grep -q "Normalized form: \*-\*-\* \*:00/2:00"'
check "logrotate reads the policy without complaint" \
  '! /usr/sbin/logrotate -d --state "$work/state" /etc/logrotate.d/quillon 2>&1 | grep -qiE "error|ignoring|insecure"'
# The exposure that systemd rates from the sandbox settings (0 to 10; 2.0 or lower is "OK").
if ! tests/packaging/unit_security_test.sh /lib/systemd/system/quillon.service \
     /lib/systemd/system/quillon-logrotate.service; then
  echo "  FAIL: systemd-analyze security"; fail=1
fi

section "an upgrade hands files of an earlier version to the user"
# As an earlier version left them: root's, readable by all.
printf 'old\n' >/var/log/quillon/quillon_old.log
printf 'old\n' >/var/morvel/quillon/quillon_old.db
chmod 0644 /var/log/quillon/quillon_old.log /var/morvel/quillon/quillon_old.db /etc/quillon.json
chmod 0755 /var/log/quillon /var/morvel/quillon
chown root:root /etc/quillon.json /var/log/quillon /var/morvel/quillon
apt-get install -y -q --reinstall --no-install-recommends "$deb" 2>&1 | grep -E '^(Setting up|E:)' | sed 's/^/  /'
bad=$(find /var/log/quillon /var/morvel/quillon \( ! -user quillon -o ! -group quillon -o -perm /o=rwx \) | xargs)
check "the logs and the cache are the user's, without world access${bad:+: not $bad}" '[ -z "$bad" ]'
check "/etc/quillon.json is root:quillon 640 again" '[ "$(stat -c "%U:%G %a" /etc/quillon.json)" = "root:quillon 640" ]'
rm -f /var/log/quillon/quillon_old.log /var/morvel/quillon/quillon_old.db

section "the log bound, with the installed policy and timer service"
if tests/packaging/log_bound_test.sh >"$work/log_bound.txt" 2>&1; then
  sed 's/^/  /' "$work/log_bound.txt"
else
  sed 's/^/  /' "$work/log_bound.txt"; echo "  FAIL: the log bound test"; fail=1
fi

section "the installed gateway as its unit runs it, on a private test LAN (namespaces ${lan}Cli, ${lan}A)"
tests/sim/netns-down.sh "$lan" >/dev/null 2>&1 || true
tests/sim/netns-up.sh "$lan"
# The collector as an administrator should run it: as the service user, whose log files
# it shares (one that root made would be closed to the gateway).
(umask 0027 && ip netns exec "$cli" env BACNET_IFACE=eth0 setpriv --reuid=quillon --regid=quillon \
  --init-groups --inh-caps=-all --bounding-set=-all /usr/bin/quillon -dcollector -help) \
  >"$work/help.txt" 2>&1 || true
check "quillon -dcollector -help, as quillon, writes its help to /var/log/quillon/quillon_eth0.log" \
  'grep -q -- "-dcollector" /var/log/quillon/quillon_eth0.log && grep -q -- "-timeout" /var/log/quillon/quillon_eth0.log'
# The gateway makes its own.
rm -f /var/log/quillon/*

printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$work/mosquitto.conf"
ip netns exec "$cli" mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.txt" 2>&1 &
pids+=($!)
wait_for 10 grep -q " running" "$work/mosquitto.txt" || { echo "package-test: mosquitto did not start"; exit 1; }
sed 's/"maxRunSeconds": *[0-9]*/"maxRunSeconds": 180/' tests/sim/device1234.json >"$work/device1234.json"
ip netns exec "${lan}A" node tests/sim/bacsim.js "$work/device1234.json" >"$work/sim.txt" 2>&1 &
pids+=($!)
wait_for 15 grep -q listening "$work/sim.txt" || { echo "package-test: the simulator did not start"; exit 1; }
ip netns exec "$cli" timeout 150 stdbuf -oL mosquitto_sub -h 127.0.0.1 -v -t '/devices/+/controls/setpoint' \
  >"$work/mqtt.txt" 2>&1 &
pids+=($!)
sleep 0.5

# The test's configuration goes into /etc/quillon.json, written in place so that its owner
# and mode stay: the gateway reads it through its group. A running service must not read it
# on the machine's own network: it is stopped first, and the example is put back after.
if [ -d /run/systemd/system ]; then systemctl stop quillon.service; fi
cp -p /etc/quillon.json "$work/example.json"
cat examples/demo.json >/etc/quillon.json
if [ -d /run/systemd/system ]; then
  mkdir -p "$(dirname "$dropin")"
  printf '[Service]\nNetworkNamespacePath=/run/netns/%s\n' "$cli" >"$dropin"
  systemctl daemon-reload
  systemctl start quillon.service
  gateway=$(systemctl show -p MainPID --value quillon.service)
  echo "  note: the unit quillon.service runs it, in the network namespace $cli"
else
  ip netns exec "$cli" tests/packaging/run_as_unit.sh /lib/systemd/system/quillon.service \
    >"$work/gateway.txt" 2>&1 &
  gateway=$!
  pids+=($gateway)
  echo "  note: systemd is not running here: tests/packaging/run_as_unit.sh runs the unit's command"
  echo "        with its user, capabilities and file-system sandbox (the system-call and address"
  echo "        family filters only under systemd)"
fi
check "it polls: device 1234's value on MQTT" \
  'wait_for 40 grep -qx "/devices/ahu1/controls/setpoint 21.500000" "$work/mqtt.txt"'
check "it runs as quillon, no capability, no new privileges" \
  '[ "$(stat -c %U "/proc/$gateway")" = quillon ] && grep -q "^CapEff:[[:space:]]*0*$" "/proc/$gateway/status" && grep -q "^NoNewPrivs:[[:space:]]*1$" "/proc/$gateway/status"'
ip netns exec "$cli" mosquitto_pub -h 127.0.0.1 -t /devices/ahu1/controls/setpoint/on -m 23.5
check "it writes: 23.5 on the command topic, then [success][write property] and the new value" \
  'wait_for 30 grep -qx "/devices/ahu1/controls/setpoint 23.500000" "$work/mqtt.txt" && grep -qx "/devices/ahu1/controls/setpoint \[success\]\[write property\]" "$work/mqtt.txt"'
# A saved configuration that renames the device: the new image publishes under the new name.
sed 's/"name": "ahu1"/"name": "ahu2"/' examples/demo.json >/etc/quillon.json
check "it restarts itself on the change: the same process, /usr/bin/quillon again, polling as ahu2" \
  'wait_for 40 grep -qx "/devices/ahu2/controls/setpoint 23.500000" "$work/mqtt.txt" && kill -0 "$gateway" && [ "$(readlink "/proc/$gateway/exe")" = /usr/bin/quillon ]'
check "its log /var/log/quillon/quillon_eth0.log has the reads and the restart" \
  'grep -q "\[response\]\[device:1234\]" /var/log/quillon/quillon_eth0.log && grep -q "Перезапуск программы /usr/bin/quillon" /var/log/quillon/quillon_eth0.log'
if [ -d /run/systemd/system ]; then
  systemctl stop quillon.service
  journalctl -u quillon.service -n 20 --no-pager >"$work/gateway.txt" 2>&1 || true
else
  kill "$gateway" 2>/dev/null || true
  wait "$gateway" 2>/dev/null || true
fi
cat "$work/example.json" >/etc/quillon.json
if [ -d /run/systemd/system ]; then rm -f "$dropin" && systemctl daemon-reload; fi
check "its cache is /var/morvel/quillon/quillon_eth0.db" '[ -s /var/morvel/quillon/quillon_eth0.db ]'
open=$(find /var/log/quillon /var/morvel/quillon -type f \( ! -user quillon -o -perm /o=rwx \) | xargs)
check "the log and the cache it made are quillon's, without world access${open:+: not $open}" '[ -z "$open" ]'
[ "$fail" -eq 0 ] || { echo "  the gateway's console:"; tail -20 "$work/gateway.txt" | sed 's/^/    /'; }
for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
pids=()
tests/sim/netns-down.sh "$lan"

section "apt-get remove: the conffiles stay"
apt-get remove -y -q quillon 2>&1 | grep -E '^(Removing|E:)' | sed 's/^/  /'
check "the binary and the units are gone" \
  '[ ! -e /usr/bin/quillon ] && [ ! -e /lib/systemd/system/quillon.service ] && [ ! -e /lib/systemd/system/quillon-logrotate.timer ]'
check "the conffiles /etc/quillon.json and /etc/logrotate.d/quillon stay" \
  '[ -f /etc/quillon.json ] && [ -f /etc/logrotate.d/quillon ]'
check "the package is in state config-files" \
  '[ "$(dpkg-query -W -f="\${db:Status-Status}" quillon)" = config-files ]'

section "apt-get purge: nothing stays but the system user"
apt-get purge -y -q quillon 2>&1 | grep -E '^(Purging|E:)' | sed 's/^/  /'
left=$(leftovers)
check "no file of the package is left${left:+: $left}" '[ -z "$left" ]'
check "the system user quillon stays" 'getent passwd quillon >/dev/null'
check "dpkg no longer knows the package" '! known'

echo
if [ "$fail" -eq 0 ]; then
  echo "package-test: all checks passed"
else
  echo "package-test: FAILED"
fi
exit "$fail"
