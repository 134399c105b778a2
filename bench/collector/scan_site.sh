#!/usr/bin/env bash
# Scan time of "quillon -config": 10 simulated devices x 200 analog values, each answer 20 ms
# late, on a private network of namespaces (tests/sim/netns-up.sh, prefix "qscb"). Prints the
# whole run and the part after discovery (the -timeout of the Who-Is, 1000 ms here); the
# devices are scanned side by side (up to eight at once, src/collector/site_scan.hpp).
#   sudo bench/collector/scan_site.sh [path/to/quillon] [devices] [objects] [delay_ms]
# Needs root, iproute2, node and the simulator's packages (npm ci in tests/sim).
set -euo pipefail
cd "$(dirname "$0")/../.."
binary=$(realpath "${1:-build/src/app/quillon}")
devices=${2:-10}
objects=${3:-200}
delay=${4:-20}
lan=qscb
work=$(mktemp -d /tmp/quillon-scanbench.XXXXXX)
sim=""
cleanup() {
  # Under "set -e" a failed last command here (wait gives the killed status) would leave the
  # namespaces and the work directory behind.
  if [ -n "$sim" ]; then
    kill "$sim" 2>/dev/null || true
    wait "$sim" 2>/dev/null || true
  fi
  tests/sim/netns-down.sh "$lan" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
tests/sim/netns-down.sh "$lan" >/dev/null 2>&1 || true
tests/sim/netns-up.sh "$lan" >/dev/null
# One address per device in the simulator's namespace; one listener for the broadcasts.
node -e '
  const [devices, objects, delay] = process.argv.slice(1).map(Number), list = [];
  for (let k = 0; k < devices; k++)
    list.push({ instance: 5001 + k, name: `bench ${k + 1}`, interface: `10.78.0.${31 + k}`,
      broadcastAddress: "10.78.0.255", answerDelayMs: delay,
      deviceProps: { MODEL_NAME: { type: "CHARACTER_STRING", value: "bench" },
                     VENDOR_IDENTIFIER: { type: "UNSIGNED_INTEGER", value: 999 } },
      generate: [{ type: "ANALOG_VALUE", count: objects, start: 1 }] });
  console.log(JSON.stringify({ maxRunSeconds: 600, broadcastListener: "10.78.0.255", devices: list }));' \
  "$devices" "$objects" "$delay" >"$work/sim.json"
for k in $(seq 0 $((devices - 1))); do
  ip -n "${lan}A" addr add "10.78.0.$((31 + k))/24" brd + dev eth0
done
ip netns exec "${lan}A" node tests/sim/bacsim.js "$work/sim.json" >"$work/sim.txt" 2>&1 &
sim=$!
for _ in $(seq 150); do
  [ "$(grep -c '"ev":"listening"' "$work/sim.txt" || true)" -gt "$devices" ] && break
  sleep 0.1
done
mkdir -p "$work/log"
start=$(date +%s%N)
ip netns exec "${lan}Cli" unshare --mount --propagation private /bin/sh -c \
  'mount --bind "$1" /var/log && shift && exec "$@"' sh "$work/log" \
  env BACNET_IFACE=eth0 "$binary" -config "$work/site.json" -timeout 1000 >"$work/scan.txt" 2>&1
end=$(date +%s%N)
ms=$(((end - start) / 1000000))
channels=$(grep -c '"object_number"' "$work/site.json" || true)
rpm=$(grep -c '"ev":"readPropertyMultiple"' "$work/sim.txt" || true)
rp=$(grep -c '"ev":"readProperty"' "$work/sim.txt" || true)
echo "scan of $devices devices x $objects objects, answers ${delay} ms late:" \
  "${ms} ms in all, $((ms - 1000)) ms after the 1000 ms discovery;" \
  "$channels channel lines written (alike devices share a class); $rpm ReadPropertyMultiple and $rp ReadProperty requests"
