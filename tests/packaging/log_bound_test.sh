#!/usr/bin/env bash
# The shipped log rotation keeps /var/log/quillon under its bound at a high write rate.
#   log_bound_test.sh                      the installed policy and timer service
#   log_bound_test.sh UNIT POLICY          quillon-logrotate.service and quillon.logrotate
#                                          of a source tree (as the package installs them)
# A writer appends gateway-like log lines to /var/log/quillon/quillon_eth0.log the way the
# gateway does (one descriptor, opened once with O_APPEND and never reopened) at about
# 30 MB/s until 300 MB are written, while the command of quillon-logrotate.service runs
# as its timer runs it every two minutes, time compressed: 15 MB of new lines come in each
# period (several times what two minutes of a busy gateway write), during the run. The
# directory's disk usage, sampled ten times a second, must stay under 200 MB throughout;
# the generations must be compressed and at most five.
# The rotation runs as the unit runs it (tests/packaging/run_as_unit.sh: its capabilities,
# no new privileges, the read-only system), on the log of the gateway's user, quillon.
# Runs in a private mount namespace where /var/log/quillon and /var/lib/logrotate (and,
# for a source tree, /etc/logrotate.d) are fresh tmpfs, and where the user quillon is
# added to copies of /etc/passwd and /etc/group if it does not exist: nothing of the
# machine is touched.
# Needs root and logrotate; exits 77 (skipped) without them. Takes about 15 s.
set -euo pipefail

bound=$((200 * 1000 * 1000))
total_mb=300
period_mb=15
rate_mb=30

if [ "$(id -u)" -ne 0 ]; then
  echo "log_bound_test: skipped: needs root for a private mount namespace"; exit 77
fi
if ! command -v logrotate >/dev/null 2>&1 && [ ! -x /usr/sbin/logrotate ]; then
  echo "log_bound_test: skipped: logrotate is not installed (scripts/install-deps.sh)"; exit 77
fi

if [ "${1:-}" != "--inside" ]; then
  unit=${1:-/lib/systemd/system/quillon-logrotate.service}
  policy=${2:-/etc/logrotate.d/quillon}
  for f in "$unit" "$policy"; do
    [ -f "$f" ] || { echo "log_bound_test: FAIL: $f is missing"; exit 1; }
  done
  exec unshare --mount --propagation private "$0" --inside "$(realpath "$unit")" \
    "$(realpath "$policy")" "${1:+source}"
fi

unit=$2
policy=$3
from_source=${4:-}
# A fresh tmpfs at $1 in this namespace. A directory that does not exist is not made on
# the machine: the tmpfs then goes over its nearest existing parent.
private_dir() {
  local dir=$1 base=$1
  while [ ! -d "$base" ]; do base=$(dirname "$base"); done
  mount -t tmpfs -o mode=0755,size=1g quillon-test "$base"
  mkdir -p "$dir"
}
private_dir /var/log/quillon
private_dir /var/lib/logrotate
if [ -n "$from_source" ]; then
  # The package puts the policy at /etc/logrotate.d/quillon: so does this namespace.
  private_dir /etc/logrotate.d
  install -m 644 "$policy" /etc/logrotate.d/quillon
fi
# The policy acts as the gateway's user, which the package makes. Without the package it
# exists in this namespace only: copies of the user and group files with it added.
if ! getent passwd quillon >/dev/null; then
  id=64990
  while getent passwd "$id" >/dev/null || getent group "$id" >/dev/null; do id=$((id - 1)); done
  users=$(mktemp -d)
  mount -t tmpfs -o mode=0755,size=16m quillon-test "$users"
  cp /etc/passwd /etc/group "$users/"
  echo "quillon:x:$id:$id:quillon test:/nonexistent:/usr/sbin/nologin" >>"$users/passwd"
  echo "quillon:x:$id:" >>"$users/group"
  mount --bind "$users/passwd" /etc/passwd
  mount --bind "$users/group" /etc/group
fi
# As the package and the gateway leave them: the user's directory, the log without world
# access (the unit's UMask=0027).
chown quillon:quillon /var/log/quillon
chmod 0750 /var/log/quillon

# The timer's command, as its service unit runs it: its user, capabilities and sandbox.
command=$(sed -n 's/^ExecStart=//p' "$unit")
[ -n "$command" ] || { echo "log_bound_test: FAIL: no ExecStart in $unit"; exit 1; }
echo "log_bound_test: policy $policy, rotation command: $command"
rotate=("$(dirname "$0")/run_as_unit.sh" "$unit")

log=/var/log/quillon/quillon_eth0.log
work=$(mktemp -d)
writer=""
sampler=""
cleanup() {
  [ -n "$writer" ] && kill "$writer" 2>/dev/null
  [ -n "$sampler" ] && kill "$sampler" 2>/dev/null
  touch "$work/stop"
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Four megabytes of distinct lines like the gateway's (a read and its publication per
# value), written over and over: gzip sees no more repetition than in a real log.
perl -e '
  my $n = 0; my $pool = "";
  while (length($pool) < 4 * 1024 * 1024) {
    $n++;
    my $t = sprintf("2025-12-09 %02d:%02d:%02d.%03d", ($n / 3600000) % 24, ($n / 60000) % 60,
                    ($n / 1000) % 60, $n % 1000);
    my ($d, $o, $v) = (1 + $n % 97, 1 + ($n * 31) % 200, 15 + (($n * 7919) % 20000) / 1000);
    $pool .= sprintf("[%s] [bacnet] [info] Ответ ReadProperty [устройство:%d][analog-value:%d][свойство:85] %.6f\n",
                     $t, 1000 + $d, $o, $v);
    $pool .= sprintf("[%s] [mqtt] [info] Публикация /devices/ahu%d/controls/ch%d %.6f\n", $t, $d, $o, $v);
  }
  print $pool;' >"$work/pool"

# The writer: like the gateway, one descriptor opened for appending and kept. It writes
# one period's worth of lines (at 30 MB/s) whenever it reads a line on its standard
# input, and answers "done" on its standard output.
coproc WRITER {
  perl -e '
    use Fcntl; use Time::HiRes qw(time sleep);
    $| = 1;
    my ($path, $pool_path, $period, $rate) = @ARGV;
    open(my $in, "<", $pool_path) or die; my $pool = do { local $/; <$in> }; close $in;
    sysopen(my $fh, $path, O_WRONLY | O_APPEND | O_CREAT, 0640) or die "open $path: $!";
    my (undef, undef, $uid, $gid) = getpwnam("quillon") or die "no user quillon";
    chown($uid, $gid, $fh) or die "chown $path: $!";
    my $at = 0;
    while (defined(my $grant = <STDIN>)) {
      my ($written, $t0) = (0, time);
      while ($written < $period) {
        # About a megabyte of whole lines at a time.
        $at = 0 if $at + 1024 * 1024 >= length($pool);
        my $end = index($pool, "\n", $at + 1024 * 1024) + 1;
        my $n = syswrite($fh, substr($pool, $at, $end - $at));
        die "write: $!" unless defined $n && $n == $end - $at;
        $written += $n; $at = $end;
        my $ahead = $written / $rate - (time - $t0);
        sleep($ahead) if $ahead > 0;
      }
      print "done\n";
    }' "$log" "$work/pool" $((period_mb * 1024 * 1024)) $((rate_mb * 1024 * 1024))
}
writer=$WRITER_PID

usage() { du -s --block-size=1 /var/log/quillon | cut -f1; }
# The sampler: the largest disk usage seen, also while a rotation copies.
(
  max=0
  while [ ! -e "$work/stop" ]; do
    u=$(usage)
    [ "$u" -gt "$max" ] && max=$u && echo "$max" >"$work/max"
    sleep 0.1
  done
) &
sampler=$!

# Each period: the writer writes its share while the rotation runs beside it, as lines
# keep coming while the timer's run copies and truncates.
rotations=0
last_gen=""
for period in $(seq $((total_mb / period_mb))); do
  echo go >&"${WRITER[1]}"
  "${rotate[@]}"
  read -r -t 60 answer <&"${WRITER[0]}" || answer=""
  [ "$answer" = done ] || { echo "log_bound_test: FAIL: the writer stopped in period $period"; exit 1; }
  # Each rotation makes a new first generation.
  gen=$(stat -c %i "$log.1.gz" 2>/dev/null || true)
  [ -n "$gen" ] && [ "$gen" != "$last_gen" ] && rotations=$((rotations + 1))
  last_gen=$gen
done
# The timer's next run after the writing stopped.
"${rotate[@]}"
gen=$(stat -c %i "$log.1.gz" 2>/dev/null || true)
[ -n "$gen" ] && [ "$gen" != "$last_gen" ] && rotations=$((rotations + 1))
touch "$work/stop"
wait "$sampler" 2>/dev/null || true
sampler=""

final=$(usage)
max=$(cat "$work/max" 2>/dev/null || echo 0)
[ "$final" -gt "$max" ] && max=$final
echo "log_bound_test: ${total_mb} MB written, ${period_mb} MB per period at ${rate_mb} MB/s; $rotations rotations"
echo "log_bound_test: /var/log/quillon at most $((max / 1000000)) MB, at the end $((final / 1000000)) MB (bound $((bound / 1000000)) MB):"
ls -l /var/log/quillon | sed 's/^/  /'

fail=0
check() { if eval "$2"; then echo "  ok: $1"; else echo "  FAIL: $1"; fail=1; fi; }
check "the directory stayed under the bound" '[ "$max" -le "$bound" ]'
check "rotated more often than generations are kept ($rotations times): the oldest go" '[ "$rotations" -ge 6 ]'
gens=$(find /var/log/quillon -name 'quillon_eth0.log.*' | wc -l)
gz=$(find /var/log/quillon -name 'quillon_eth0.log.*.gz' | wc -l)
check "five generations are kept ($gens), all compressed ($gz)" '[ "$gens" -eq 5 ] && [ "$gz" -eq 5 ]'
first=$(zcat "$log.1.gz" | head -c 12 || true)
check "the generations hold whole log lines" '[ "$first" = "[2025-12-09 " ]'
others=$(find /var/log/quillon -name 'quillon_eth0.log*' \( ! -user quillon -o -perm /o=rwx \) | xargs)
check "the generations are the user's, without world access${others:+: not $others}" '[ -z "$others" ]'
# Truncated in place under a writer that appends: new lines start at offset 0, no hole.
check "the live file starts with a line, not a hole" '[ ! -s "$log" ] || [ "$(head -c 1 "$log")" = "[" ]'
exit "$fail"
