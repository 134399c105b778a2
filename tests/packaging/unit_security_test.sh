#!/usr/bin/env bash
# The sandbox of each service unit given, as systemd rates it from the unit file alone
# (`systemd-analyze security --offline=true`, systemd 252 on): the overall exposure, 0 for
# the tightest to 10, must be 2.0 or lower, systemd's "OK". Prints the rating and what
# the unit leaves exposed. Needs no running systemd; exits 77 (skipped) without
# systemd-analyze.
#   unit_security_test.sh UNIT...
set -uo pipefail
limit=2.0

if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "unit_security_test: skipped: systemd-analyze is not installed (scripts/install-deps.sh)"
  exit 77
fi
[ "$#" -gt 0 ] || { echo "usage: unit_security_test.sh UNIT..." >&2; exit 2; }

fail=0
for unit in "$@"; do
  name=$(basename "$unit")
  report=$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1)
  exposure=$(printf '%s\n' "$report" |
    sed -n "s/^.*Overall exposure level for $name: \([0-9][0-9.]*\) \([A-Z]*\).*/\1 \2/p")
  if [ -z "$exposure" ]; then
    echo "  FAIL: $name: no rating from systemd-analyze security:"
    printf '%s\n' "$report" | tail -5 | sed 's/^/    /'
    fail=1
    continue
  fi
  if awk -v e="${exposure%% *}" -v l="$limit" 'BEGIN { exit !(e <= l) }'; then
    echo "  ok: $name: exposure $exposure ($limit or lower)"
  else
    echo "  FAIL: $name: exposure $exposure, above $limit"
    fail=1
  fi
  # What is left open, with its weight.
  printf '%s\n' "$report" | grep '✗' | sed 's/  */ /g; s/^/    /'
done
exit "$fail"
