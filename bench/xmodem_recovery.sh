#!/bin/bash
# How often an image reaches the module intact over a line that corrupts bytes: runs the updater
# against module_sim --corrupt-rate RATE for each seed and checks the stored image byte for byte.
# Usage: bench/xmodem_recovery.sh BUILD_DIR RATE IMAGE_BYTES SEED...
# Example: bench/xmodem_recovery.sh build 0.0003 71680 1 2 3 4 5
set -u
build=$1 rate=$2 size=$3
shift 3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
head -c "$size" /dev/urandom > "$work/image.bin"
# What the module keeps: the image filled up with 0xFF to whole 128-byte blocks.
cp "$work/image.bin" "$work/expected.bin"
head -c $(( (128 - size % 128) % 128 )) /dev/zero | tr '\0' '\377' >> "$work/expected.bin"

ok=0 runs=0
for seed in "$@"; do
    rm -rf "$work/images"
    mkfifo "$work/port.$seed"
    "$build/sim/module_sim" --no-register --trace --images "$work/images" \
        --corrupt-rate "$rate" --seed "$seed" > "$work/port.$seed" 2> "$work/sim.$seed" &
    sim=$!
    exec 3< "$work/port.$seed"
    read -r port <&3
    "$build/tools/updater/updater" -p "$port" -u "$work/image.bin" > "$work/updater.$seed" 2>&1
    status=$?
    kill "$sim"
    wait "$sim" 2> /dev/null
    exec 3<&-
    runs=$((runs + 1))
    attempts=$(grep -c 'image command s: receiving' "$work/sim.$seed")
    stored=$(ls "$work/images" 2> /dev/null | wc -l)
    exact=no
    if [ "$status" = 0 ] && [ "$stored" = 1 ] && cmp -s "$work/expected.bin" "$work/images/"*; then
        exact=yes
        ok=$((ok + 1))
    fi
    echo "seed $seed: exit $status, transfers started $attempts, images stored $stored, exact $exact"
done
echo "intact $ok/$runs at byte error rate $rate, $size bytes"
