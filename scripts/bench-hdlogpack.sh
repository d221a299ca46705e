#!/bin/bash
# Benchmark of the disk health log collector, apart from the tests.
#
#   scripts/bench-hdlogpack.sh [--refused-tuning] [DISKS [MIB [RUNS]]]
#                                                      (defaults 24 16 3)
#
# Lays out DISKS internal disks, each with a health test log of MIB MiB of
# random bytes, in a throw-away appliance, and there times, in the same run and
# RUNS times each, a bare Base64 encoding of the same bytes (cat | base64 -w0)
# and the collector, both writing to /dev/null. Prints the median wall times,
# their ratio, the collector's page faults, and its peak resident size divided
# by the logs' total. Goals: a time ratio of 5 or less, a memory ratio of 1.6
# or less. --refused-tuning runs the collector on a C library that refuses
# its heap tuning (the tests' libmalloptrefusal.so preloaded).
set -euo pipefail
cd "$(dirname "$0")/.."
preload=
if [ "${1:-}" = --refused-tuning ]; then
    preload=/usr/kest/lib/libmalloptrefusal.so
    shift
fi
disks=${1:-24}
mib=${2:-16}
runs=${3:-3}
for n in "$disks" "$mib" "$runs"; do
    [[ $n =~ ^[1-9][0-9]*$ ]] || {
        echo "usage: $0 [--refused-tuning] [DISKS [MIB [RUNS]]]" >&2
        exit 2
    }
done

. scripts/deps.sh
TOVA_PACKAGES+=(time)  # GNU time: the peak resident size
tova_install_deps
tova_build build/static >/dev/null

build=$PWD/build/static
work=$(mktemp -d "$build/bench-hdlogpack.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/logs"

# sda ... sdz, sdaa ...: the disk library lists them in this order.
letters=abcdefghijklmnopqrstuvwxyz
devname() {
    local i=$1 name=""
    while :; do
        name=${letters:i%26:1}$name
        ((i = i / 26 - 1)) || true
        ((i >= 0)) || break
    done
    echo "sd$name"
}

args=()
for ((i = 0; i < disks; i++)); do
    serial=$(printf 'BENCH%04d' "$i")
    head -c $((mib << 20)) /dev/urandom >"$work/logs/dhm_$serial.xz"
    args+=(--disk "$(devname "$i"):$serial")
done

# What the collector prints: per disk {"log":"...","serial":"..."} with the
# Base64 text of 4 characters for every 3 bytes begun, commas between, the
# brackets and a newline.
bytes=$((mib << 20))
expect=$((2 + disks * (${#serial} + 22 + 4 * ((bytes + 2) / 3)) + disks - 1 + 1))

cat >"$work/run.sh" <<'EOF'
set -u
runs=$1 expect=$2 total=$3 preload=$4
logs=(/var/log/healthtest/dhm_*.xz)
collector=(/usr/kest/bin/hdlogpack)
if [ -n "$preload" ]; then
    collector=(env "LD_PRELOAD=$preload" "${collector[@]}")
fi
cat "${logs[@]}" >/dev/null  # both read from the page cache

# The collector collects once a month: every run starts without its time.
out=$(rm -f /var/log/.dhm_udc_send_time && "${collector[@]}" | wc -c)
if [ "$out" != "$expect" ]; then
    echo "the collector printed $out bytes, not $expect" >&2
    exit 1
fi

for ((r = 1; r <= runs; r++)); do
    /usr/bin/time -f '%e %U %S %M' -o /tmp/base64.time \
        sh -c 'cat "$@" | base64 -w0 >/dev/null' sh "${logs[@]}"
    rm -f /var/log/.dhm_udc_send_time
    if ! /usr/bin/time -f '%e %U %S %M %R' -o /tmp/collector.time "${collector[@]}" >/dev/null; then
        echo "the collector failed" >&2
        exit 1
    fi
    read -r b64 b64user b64sys b64rss </tmp/base64.time
    read -r col coluser colsys colrss colfaults </tmp/collector.time
    printf 'run %d: base64 %ss (user %s, sys %s); hdlogpack %ss (user %s, sys %s), peak %d MiB, %d page faults\n' \
        "$r" "$b64" "$b64user" "$b64sys" "$col" "$coluser" "$colsys" $((colrss >> 10)) "$colfaults"
    echo "$b64 $col $colrss $colfaults" >>/tmp/bench.runs
done
# The median of each column (shared machines: the extremes are noise).
median() { cut -d' ' -f"$1" /tmp/bench.runs | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
awk -v runs="$runs" -v b64="$(median 1)" -v col="$(median 2)" -v rss="$(median 3)" \
    -v faults="$(median 4)" -v total="$total" 'BEGIN {
    printf "median of %d: base64 %.2f s, hdlogpack %.2f s, time ratio %.2f (goal <= 5)\n",
        runs, b64, col, (b64 > 0 ? col / b64 : 0)
    printf "page faults of hdlogpack %d, %.2f a page of logs\n", faults, faults * 4096 / total
    printf "peak resident size %.0f MiB for %.0f MiB of logs, memory ratio %.2f (goal <= 1.6)\n",
        rss / 1024, total / 1048576, rss * 1024 / total
}'
EOF

echo "== $disks disks, $mib MiB each, $runs runs${preload:+, the heap tuning refused}"
"$build/tests/appliance-sandbox" --timeout 3600 "${args[@]}" \
    --bind "$work/logs:/var/log/healthtest" \
    --bind "$build/hdlogpack:/usr/kest/bin/hdlogpack" \
    --bind "$build/lib:/usr/kest/lib" \
    --file "/bench/run.sh=$work/run.sh" \
    -- /bin/bash /bench/run.sh "$runs" "$expect" $((disks * bytes)) "$preload"
