#!/usr/bin/env bash
# Runs a service unit's ExecStart= (or the command given after the unit) the way systemd
# would start it, as far as that can be done without systemd, for machines where systemd
# is not the init (containers, CI):
#   run_as_unit.sh UNIT [COMMAND...]
# ExecStart= is split at blanks (no quoting). From the unit it takes User=, Group=,
# UMask=, CapabilityBoundingSet=, NoNewPrivileges=, ProtectSystem=strict with
# ReadWritePaths=, ProtectHome=yes, PrivateTmp=yes and ProtectProc=/ProcSubset=, in a
# private mount namespace: nothing of the machine changes.
# The system-call filter, the address families, PrivateDevices= and the namespace and
# kernel protections need systemd itself; `systemd-analyze security` rates them.
# The command replaces this script (same PID). Needs root.
set -euo pipefail

if [ "$#" -lt 1 ]; then
  echo "usage: run_as_unit.sh UNIT [COMMAND...]" >&2
  exit 2
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "run_as_unit: needs root (a mount namespace, another user)" >&2
  exit 1
fi
unit=$(realpath "$1")
shift
if [ "${RUN_AS_UNIT_INSIDE:-}" != 1 ]; then
  RUN_AS_UNIT_INSIDE=1 exec unshare --mount --propagation private "$0" "$unit" "$@"
fi
unset RUN_AS_UNIT_INSIDE

# Read once, before the mounts below may hide the unit's file.
service=$(sed -n '/^\[Service\]/,/^\[/p' "$unit")
# The last value of a setting in the [Service] section ("" when unset).
setting() { printf '%s\n' "$service" | sed -n "s/^$1=//p" | tail -1; }
enabled() { case "$(setting "$1")" in yes | true | on | 1) return 0 ;; *) return 1 ;; esac; }

if [ "$#" -eq 0 ]; then
  read -r -a command <<<"$(setting ExecStart)"
  set -- "${command[@]}"
fi
[ "$#" -gt 0 ] || { echo "run_as_unit: $unit has no ExecStart=" >&2; exit 1; }

protect_system=$(setting ProtectSystem)
if [ "$protect_system" = strict ]; then
  # Every mount read-only but the kernel's own file systems, which other options guard.
  sed 's/^[^ ]* [^ ]* [^ ]* [^ ]* \([^ ]*\) .*/\1/' /proc/self/mountinfo | while read -r mp; do
    mp=$(printf '%b' "${mp//\\/\\0}")
    case "$mp" in /proc | /proc/* | /sys | /sys/* | /dev | /dev/*) continue ;; esac
    mount -o remount,bind,ro "$mp" 2>/dev/null || echo "run_as_unit: note: $mp stays writable" >&2
  done
  for dir in $(setting ReadWritePaths); do
    # "-": a missing directory is no error.
    case "$dir" in -*) dir=${dir#-}; [ -e "$dir" ] || continue ;; esac
    mount --bind "$dir" "$dir"
    mount -o remount,bind,rw "$dir"
  done
elif [ -n "$protect_system" ] && [ "$protect_system" != no ]; then
  echo "run_as_unit: ProtectSystem=$protect_system is not emulated" >&2
  exit 1
fi
if enabled PrivateTmp; then
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /tmp
  mount -t tmpfs -o mode=1777,nosuid,nodev tmpfs /var/tmp
fi
if enabled ProtectHome; then
  for dir in /home /root /run/user; do
    [ -d "$dir" ] && mount -t tmpfs -o mode=000,ro,nosuid,nodev,noexec tmpfs "$dir"
  done
fi
proc_options=""
case "$(setting ProtectProc)" in
  invisible) proc_options=hidepid=invisible ;;
  noaccess) proc_options=hidepid=noaccess ;;
  ptraceable) proc_options=hidepid=ptraceable ;;
esac
if [ "$(setting ProcSubset)" = pid ]; then proc_options=${proc_options:+$proc_options,}subset=pid; fi
[ -n "$proc_options" ] && mount -t proc -o "nosuid,nodev,noexec,$proc_options" proc /proc

# CapabilityBoundingSet= with nothing drops every capability; a list keeps those.
bounding=-all
for cap in $(setting CapabilityBoundingSet); do
  cap=${cap#CAP_}
  bounding="$bounding,+${cap,,}"
done
privileges=(--inh-caps=-all --bounding-set="$bounding")
enabled NoNewPrivileges && privileges+=(--no-new-privs)
user=$(setting User)
group=$(setting Group)
if [ -n "$user" ]; then
  privileges+=(--reuid="$user" --regid="${group:-$user}" --init-groups)
fi
mask=$(setting UMask)
umask "${mask:-0022}"
exec setpriv "${privileges[@]}" -- "$@"
