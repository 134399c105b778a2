#!/usr/bin/env bash
# The gateway on a built-in demo, on this machine and without touching its network, /etc or
# /var:
#   sudo scripts/demo.sh                 (runs about 60 s; DEMO_SECONDS=120 for longer)
# Installs the dependencies, builds quillon, and builds a private network of namespaces
# (tests/sim/netns-up.sh, prefix "qdemo") with
#   - a mosquitto broker on 127.0.0.1:1883 inside the gateway's namespace,
#   - a simulated BACnet/IP device, instance 1234 (tests/sim/device1234.json),
#   - quillon with examples/demo.json, its cache and log in a temporary directory.
# It shows the MQTT traffic as mosquitto_sub -v prints it: values arriving every poll, a
# converted value, an error topic, and a write published on a command topic going to the
# device and its new value read back. Then the data collector reads one property, scans the
# site into a configuration file (quillon -config) and the gateway runs on that file until
# every point it lists has been published. Stops by itself after DEMO_SECONDS (or on Ctrl-C)
# and removes everything it made.
#   sudo DEMO_FIELD_SPEED=1 scripts/demo.sh
# runs the same demo with the poll's field-speed options on ("read_multiple": true,
# "parallel_devices": 4): the device's channels are read in one ReadPropertyMultiple a pass,
# with the same topics, payloads and per-channel log lines.
#   sudo DEMO_LIVE=1 scripts/demo.sh
# runs it with live values and control on ("cov": true, "meta_topics": true, the set point
# written at priority 8): values arrive as the device's change-of-value notifications, and
# each channel has its retained units, description and writability beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: needs root for network and mount namespaces: sudo scripts/demo.sh" >&2
  exit 1
fi
seconds=${DEMO_SECONDS:-60}

scripts/install-deps.sh
BUILD_DIR=${BUILD_DIR:-build-demo}
echo "demo: building quillon in $BUILD_DIR"
cmake -S . -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLON_BUILD_TESTS=OFF -DQUILLON_BUILD_BENCH=OFF >/dev/null
cmake --build "$BUILD_DIR" -j"${JOBS:-2}" --target quillon >/dev/null
binary=$(cd "$BUILD_DIR" && pwd)/src/app/quillon

lan=qdemo
cli=${lan}Cli
work=$(mktemp -d /tmp/quillon-demo.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  tests/sim/netns-down.sh "$lan" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'echo; echo "demo: interrupted"; exit 130' INT TERM

# Waits up to $1 seconds for the command that follows to succeed.
wait_for() {
  local limit=$1; shift
  for _ in $(seq $((limit * 10))); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
section() { echo; echo "=== $*"; }
# True when mosquitto_sub has shown this topic with this payload.
seen() { grep -qxF "$1 $2" "$work/mqtt.txt"; }

section "The test network: namespaces ${lan}Cli (gateway, broker), ${lan}A (device 1234)"
tests/sim/netns-down.sh "$lan" >/dev/null 2>&1 || true
tests/sim/netns-up.sh "$lan"

# The broker, reachable only inside the gateway's namespace.
printf 'listener 1883 127.0.0.1\nallow_anonymous true\npersistence false\n' >"$work/mosquitto.conf"
ip netns exec "$cli" mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.txt" 2>&1 &
pids+=($!)
wait_for 10 grep -q " running" "$work/mosquitto.txt" ||
  { echo "demo: mosquitto did not start"; cat "$work/mosquitto.txt"; exit 1; }
echo "mosquitto listens on 127.0.0.1:1883 in $cli"

# The simulated device, kept alive as long as the demo.
sed "s/\"maxRunSeconds\": *[0-9]*/\"maxRunSeconds\": $((seconds + 120))/" \
  tests/sim/device1234.json >"$work/device1234.json"
ip netns exec "${lan}A" node tests/sim/bacsim.js "$work/device1234.json" >"$work/sim.txt" 2>&1 &
pids+=($!)
wait_for 15 grep -q listening "$work/sim.txt" || { echo "demo: the simulator did not start"; exit 1; }
echo "device 1234 (simulated) listens on 10.78.0.11:47808 in ${lan}A"

section "MQTT traffic (mosquitto_sub -v -t '/devices/#')"
ip netns exec "$cli" mosquitto_sub -h 127.0.0.1 -v -t '/devices/#' >"$work/mqtt.txt" 2>&1 &
pids+=($!)
tail -n +1 --pid=$$ -f "$work/mqtt.txt" | sed -u 's/^/  mqtt  /' &
pids+=($!)
sleep 0.5

# quillon in the gateway's namespace; /var is a private tmpfs there, so its cache
# (/var/morvel/quillon) and log (/var/log/quillon) live in $work.
mkdir -p "$work/db" "$work/log"
cp examples/demo.json "$work/quillon.json"
if [ "${DEMO_FIELD_SPEED:-0}" = 1 ]; then
  sed -i 's/"delay": 100$/"delay": 100,\n        "read_multiple": true,\n        "parallel_devices": 4/' \
    "$work/quillon.json"
  echo "demo: field-speed options on: $(grep -E 'read_multiple|parallel_devices' "$work/quillon.json" | tr -d ' \n')"
fi
if [ "${DEMO_LIVE:-0}" = 1 ]; then
  node -e '
    const fs = require("fs"), file = process.argv[1], c = JSON.parse(fs.readFileSync(file, "utf8"));
    Object.assign(c.ports[0].connection, { cov: true, meta_topics: true });
    for (const g of c.ports[0].parameters)
      for (const ch of g.config.channels) if (ch.name === "setpoint") ch.priority = 8;
    fs.writeFileSync(file, JSON.stringify(c, null, 2));' "$work/quillon.json"
  echo "demo: live values on: \"cov\": true, \"meta_topics\": true, setpoint at priority 8"
fi
ip netns exec "$cli" unshare --mount --propagation private /bin/sh -c '
  set -e
  mount -t tmpfs tmpfs /var
  mkdir -p /var/morvel/quillon /var/log/quillon
  mount --bind "$1/db" /var/morvel/quillon
  mount --bind "$1/log" /var/log/quillon
  cd "$1"
  shift
  exec "$@"' sh "$work" "$binary" -c "$work/quillon.json" >"$work/gateway.txt" 2>&1 &
gateway=$!
pids+=($gateway)
started=$(date +%s)
echo "demo: quillon -c examples/demo.json started (pid $gateway), waiting for the first values"
if ! wait_for 20 seen /devices/ahu1/controls/setpoint 21.500000; then
  echo "demo: no value arrived; the gateway's console says:"; tail -20 "$work/gateway.txt"; exit 1
fi
sleep 4

section "A write: 23.5 published on /devices/ahu1/controls/setpoint/on"
ip netns exec "$cli" mosquitto_pub -h 127.0.0.1 -t /devices/ahu1/controls/setpoint/on -m 23.5
if wait_for 10 grep -q '"ev":"writeProperty"' "$work/sim.txt"; then
  echo "  device 1234 received: $(grep -m1 '"ev":"writeProperty"' "$work/sim.txt" |
    sed 's/,"rawHex".*//')}"
fi
if wait_for 15 seen /devices/ahu1/controls/setpoint 23.500000; then
  echo "demo: the next poll read the new value 23.500000 back"
else
  echo "demo: the new value was not read back"
fi

left=$((started + seconds - $(date +%s)))
if [ "$left" -gt 0 ]; then
  section "Polling goes on for ${left} s more (Ctrl-C ends the demo)"
  sleep "$left"
fi
kill "$gateway" 2>/dev/null || true
wait "$gateway" 2>/dev/null || true
sleep 0.5

section "The gateway's log /var/log/quillon/quillon_eth0.log (start-up and the write)"
grep -E 'Установка|BACNET_IFACE|Добавлено|Общее|Параметров для опроса|только для чтения|Запись значения|success' \
  "$work/log/quillon_eth0.log" | head -20 || true
if [ "${DEMO_FIELD_SPEED:-0}" = 1 ]; then
  section "Field speed: what device 1234 was asked"
  echo "  ReadPropertyMultiple requests: $(grep -c '"ev":"readPropertyMultiple"' "$work/sim.txt" || true)"
  echo "  ReadProperty requests:         $(grep -c '"ev":"readProperty"' "$work/sim.txt" || true)"
  echo "  per-channel log lines of one pass, as single reads give them:"
  grep -E '\[(request|response)\]' "$work/log/quillon_eth0.log" | tail -6 | sed 's/^/  /' || true
fi

if [ "${DEMO_LIVE:-0}" = 1 ]; then
  section "Live values: subscriptions, notifications and meta topics"
  grep -E '\[cov\]' "$work/log/quillon_eth0.log" | head -6 | sed 's/^.*\] \[bacnet\] /  /' || true
  echo "  notifications published: $(grep -c '\[notification\]' "$work/log/quillon_eth0.log" || true)"
  echo "  device 1234 saw $(grep -c '"ev":"subscribeCov"' "$work/sim.txt" || true) SubscribeCOV requests;" \
    "the write went in at priority $(grep -m1 '"ev":"writeProperty"' "$work/sim.txt" |
      sed -n 's/.*"priority":\([0-9]*\).*/\1/p')"
  grep -E '/meta/(units|description|writable|name) ' "$work/mqtt.txt" | head -8 | sed 's/^/  /' || true
fi

section "The data collector: quillon -id 1234 -i 1 -t 2 -p 85 (present-value of analog-value 1)"
mkdir -p "$work/clog"
ip netns exec "$cli" unshare --mount --propagation private /bin/sh -c \
  'mount --bind "$1" /var/log && shift && exec "$@"' sh "$work/clog" \
  env BACNET_IFACE=eth0 "$binary" -id 1234 -i 1 -t 2 -p 85 -timeout 2000 >/dev/null
cat "$work/clog/quillon/quillon_debug_eth0.log"

section "From a scan to a running site: quillon -config site.json (every device that answers a Who-Is)"
mkdir -p "$work/site/db" "$work/site/log" "$work/slog"
ip netns exec "$cli" unshare --mount --propagation private /bin/sh -c \
  'mount --bind "$1" /var/log && shift && exec "$@"' sh "$work/slog" \
  env BACNET_IFACE=eth0 "$binary" -config "$work/site/quillon.json" -timeout 2000 >"$work/scan.txt" 2>&1 ||
  { echo "demo: the scan wrote no configuration:"; tail -5 "$work/scan.txt"; exit 1; }
grep -E 'УСТРОЙСТВО|записан|завершено' "$work/scan.txt" | sed 's/^.*\] //; s/^/  /' || true
echo "  the file, device and first channels (read and edit it before running it on a real site):"
grep -E '"name"' "$work/site/quillon.json" | head -8 | sed 's/^ */    /'
# The gateway on the written file as it is, its cache and log in $work/site.
mark=$(wc -l <"$work/mqtt.txt")
ip netns exec "$cli" unshare --mount --propagation private /bin/sh -c '
  set -e
  mount -t tmpfs tmpfs /var
  mkdir -p /var/morvel/quillon /var/log/quillon
  mount --bind "$1/db" /var/morvel/quillon
  mount --bind "$1/log" /var/log/quillon
  cd "$1"
  shift
  exec "$@"' sh "$work/site" "$binary" -c "$work/site/quillon.json" >"$work/site/gateway.txt" 2>&1 &
site_gateway=$!
pids+=($site_gateway)
# Every value topic of the file: /devices/<device>/controls/<channel>.
node -e '
  const c = JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).ports[0];
  for (const d of c.devices)
    for (const g of c.parameters.filter((g) => g.cname === d.cname))
      for (const ch of g.config.channels) console.log(`/devices/${d.name}/controls/${ch.name}`);' \
  "$work/site/quillon.json" >"$work/site/topics.txt"
published() {
  tail -n +$((mark + 1)) "$work/mqtt.txt" | cut -d' ' -f1 | sort -u |
    grep -cxFf "$work/site/topics.txt" || true
}
points=$(wc -l <"$work/site/topics.txt")
all_published() { [ "$(published)" -ge "$points" ]; }
wait_for 30 all_published || true
sleep 1
kill "$site_gateway" 2>/dev/null || true
wait "$site_gateway" 2>/dev/null || true
echo "demo: the gateway on the scanned file published $(published) of its $points points"

section "done: the demo's processes, namespaces and files are removed on exit"
