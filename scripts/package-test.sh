#!/usr/bin/env bash
# The Debian package from end to end, on this machine (CI's fresh Debian 12):
#   sudo scripts/package-test.sh          (BUILD_DIR=build by default; about a minute)
# Builds quillon and the package (cpack -G DEB), installs it with apt-get, checks the
# installed files, the conffiles, the enabled units, `systemd-analyze verify` of the units
# and the log rotation policy; runs the log bound test against the installed policy; runs
# the installed binary: the collector's help, and the gateway on a private test LAN of
# namespaces (tests/sim/netns-up.sh, prefix "qpk") with a mosquitto broker and the device
# simulator, until a value arrives on MQTT. Then it removes the package (the conffiles
# stay, as Debian's rules say) and purges it (nothing stays). It refuses to run over a
# quillon installed by hand, and purges the package on any failure.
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
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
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
check "the conffiles are /etc/quillon.json and /etc/logrotate.d/quillon" \
  '[ "$(dpkg-query -W -f="\${Conffiles}" quillon | awk "{print \$1}" | sort | xargs)" = "/etc/logrotate.d/quillon /etc/quillon.json" ]'
check "/etc/quillon.json is the example, disabled, readable by root only" \
  'grep -q "\"enabled\": false" /etc/quillon.json && ! grep -q "\"enabled\": true" /etc/quillon.json && [ "$(stat -c %a /etc/quillon.json)" = 600 ]'
check "the directories /var/log/quillon and /var/morvel/quillon" '[ -d /var/log/quillon ] && [ -d /var/morvel/quillon ]'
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
  '! /usr/sbin/logrotate -d --state "$work/state" /etc/logrotate.d/quillon 2>&1 | grep -qiE "error|ignoring"'

section "the log bound, with the installed policy and timer service"
if tests/packaging/log_bound_test.sh >"$work/log_bound.txt" 2>&1; then
  sed 's/^/  /' "$work/log_bound.txt"
else
  sed 's/^/  /' "$work/log_bound.txt"; echo "  FAIL: the log bound test"; fail=1
fi

section "the installed binary on a private test LAN (namespaces ${lan}Cli, ${lan}A)"
tests/sim/netns-down.sh "$lan" >/dev/null 2>&1 || true
tests/sim/netns-up.sh "$lan"
# The collector's help goes to its log.
ip netns exec "$cli" env BACNET_IFACE=eth0 /usr/bin/quillon -dcollector -help >"$work/help.txt" 2>&1 || true
check "quillon -dcollector -help writes its help to /var/log/quillon/quillon_eth0.log" \
  'grep -q -- "-dcollector" /var/log/quillon/quillon_eth0.log && grep -q -- "-timeout" /var/log/quillon/quillon_eth0.log'

printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$work/mosquitto.conf"
ip netns exec "$cli" mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.txt" 2>&1 &
pids+=($!)
wait_for 10 grep -q " running" "$work/mosquitto.txt" || { echo "package-test: mosquitto did not start"; exit 1; }
sed 's/"maxRunSeconds": *[0-9]*/"maxRunSeconds": 120/' tests/sim/device1234.json >"$work/device1234.json"
ip netns exec "${lan}A" node tests/sim/bacsim.js "$work/device1234.json" >"$work/sim.txt" 2>&1 &
pids+=($!)
wait_for 15 grep -q listening "$work/sim.txt" || { echo "package-test: the simulator did not start"; exit 1; }
ip netns exec "$cli" timeout 40 mosquitto_sub -h 127.0.0.1 -v -C 1 -t /devices/ahu1/controls/setpoint \
  >"$work/mqtt.txt" 2>&1 &
sub=$!
pids+=($sub)
sleep 0.5
cp examples/demo.json "$work/quillon.json"
ip netns exec "$cli" /usr/bin/quillon -c "$work/quillon.json" >"$work/gateway.txt" 2>&1 &
gateway=$!
pids+=($gateway)
wait "$sub" || true
check "the gateway published device 1234's value: $(cat "$work/mqtt.txt")" \
  'grep -qx "/devices/ahu1/controls/setpoint 21.500000" "$work/mqtt.txt"'
# Lines reach the log file within about a second.
check "its log /var/log/quillon/quillon_eth0.log has the read" \
  'wait_for 10 grep -q "\[response\]\[device:1234\]" /var/log/quillon/quillon_eth0.log'
kill "$gateway" 2>/dev/null || true
wait "$gateway" 2>/dev/null || true
check "its cache is /var/morvel/quillon/quillon_eth0.db" '[ -s /var/morvel/quillon/quillon_eth0.db ]'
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

section "apt-get purge: nothing stays"
apt-get purge -y -q quillon 2>&1 | grep -E '^(Purging|E:)' | sed 's/^/  /'
left=$(leftovers)
check "no file of the package is left${left:+: $left}" '[ -z "$left" ]'
check "dpkg no longer knows the package" '! known'

echo
if [ "$fail" -eq 0 ]; then
  echo "package-test: all checks passed"
else
  echo "package-test: FAILED"
fi
exit "$fail"
