#!/bin/bash
# Adds a second subnet behind a router to a test LAN made by netns-up.sh (same prefix):
#   <prefix>R    router: eth0 10.78.0.1 on the first bridge, eth1 10.79.0.1, IPv4 forwarding
#   <prefix>Br2  bridge br0 of the second subnet 10.79.0.0/24
#   <prefix>M    10.79.0.2  (for a BBMD)
#   <prefix>D    10.79.0.11 (for simulated devices)
# M and D route by default via 10.79.0.1; the client's default route already points at
# 10.78.0.1. Unicasts cross the router, broadcasts do not. netns-down.sh removes it all.
# Usage: netns-remote-up.sh [prefix]   (default: sim)
set -euo pipefail
p=${1:-sim}
ip netns add "${p}Br2"
ip -n "${p}Br2" link set lo up
ip -n "${p}Br2" link add br0 type bridge stp_state 0 forward_delay 0
ip -n "${p}Br2" link set br0 up

ip netns add "${p}R"
ip -n "${p}R" link set lo up
ip -n "${p}Br" link add p-R type veth peer name eth0 netns "${p}R"
ip -n "${p}Br" link set p-R master br0 up
ip -n "${p}Br2" link add p-R type veth peer name eth1 netns "${p}R"
ip -n "${p}Br2" link set p-R master br0 up
ip -n "${p}R" link set eth0 up
ip -n "${p}R" link set eth1 up
ip -n "${p}R" addr add 10.78.0.1/24 brd + dev eth0
ip -n "${p}R" addr add 10.79.0.1/24 brd + dev eth1
ip netns exec "${p}R" sysctl -q -w net.ipv4.ip_forward=1

for ns in M D; do
  ip netns add "${p}${ns}"
  ip -n "${p}${ns}" link set lo up
  ip -n "${p}Br2" link add "p-$ns" type veth peer name eth0 netns "${p}${ns}"
  ip -n "${p}Br2" link set "p-$ns" master br0 up
  ip -n "${p}${ns}" link set eth0 up
done
ip -n "${p}M" addr add 10.79.0.2/24 brd + dev eth0
ip -n "${p}D" addr add 10.79.0.11/24 brd + dev eth0
ip -n "${p}M" route add default via 10.79.0.1 dev eth0
ip -n "${p}D" route add default via 10.79.0.1 dev eth0
