#!/usr/bin/env bash
# A check node's cost per probe it receives, without and with the receive
# hold, side by side in one boot of one guest of 4 vCPUs
# (tests/guest/scenarios/nodes_cost.sh, 8 to 64 nodes), then the table
# (bench/nodes_cost.py) in DIR/nodes-cost.md.
#
#   bench/nodes_cost.sh --check PATH --driver PATH --out DIR
#
# TOTEM_BENCH_HOLD_US (default 5000) is the hold of the "on" runs. A
# benchmark, not a test of figures: it exits non-zero only when it could not
# run (no guest, no strace, no results).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(cd "$here/.." && pwd)
check= driver= out=
while [ $# -gt 0 ]; do
    case "$1" in
        --check) check=$2; shift 2 ;;
        --driver) driver=$2; shift 2 ;;
        --out) out=$2; shift 2 ;;
        *) echo "nodes_cost.sh: unknown argument $1" >&2; exit 2 ;;
    esac
done
if [ -z "$check" ] || [ -z "$driver" ] || [ -z "$out" ]; then
    echo "usage: $0 --check PATH --driver PATH --out DIR" >&2
    exit 2
fi
hold=${TOTEM_BENCH_HOLD_US:-5000}
case "$hold" in '' | *[!0-9]*) echo "nodes_cost.sh: TOTEM_BENCH_HOLD_US must be a number" >&2; exit 2 ;; esac
strace=$(command -v strace || true)
if [ -z "$strace" ]; then
    echo "nodes_cost.sh: strace is missing (Debian package strace; scripts/install-deps)" >&2
    exit 1
fi

mkdir -p "$out"
scenario=$(mktemp)
trap 'rm -f "$scenario"' EXIT
{
    echo "HOLD_US=$hold"
    cat "$repo/tests/guest/scenarios/nodes_cost.sh"
} >"$scenario"
"$repo/scripts/guest/run" --scenario "$scenario" --out "$out/guest" --driver "$driver" \
    --file "$check" --file "$strace" --guests 1 --smp 4 --timeout 1500
status=$(cat "$out/guest/guest1/status")
if [ "$status" != 0 ]; then
    echo "nodes_cost.sh: the scenario ended with status $status (see $out/guest)" >&2
    exit 1
fi
"$here/nodes_cost.py" "$out/guest" >"$out/nodes-cost.md"
cat "$out/nodes-cost.md"
