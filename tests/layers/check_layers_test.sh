#!/usr/bin/env bash
# The layer check against small trees: what it must refuse and what it must let through.
set -euo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# tree NAME FILE=CONTENT...: a fresh tree with the given files.
tree() {
    local dir=$work/$1
    shift
    mkdir -p "$dir"
    for spec in "$@"; do
        mkdir -p "$dir/$(dirname "${spec%%=*}")"
        printf '%b' "${spec#*=}" >"$dir/${spec%%=*}"
    done
    echo "$dir"
}

expect() {  # expect STATUS NEEDLE DIR: the check ends with STATUS and says NEEDLE
    local status=0 out
    out=$("$check" "$3" 2>&1) || status=$?
    if [[ $status != "$1" || $out != *"$2"* ]]; then
        echo "FAIL ($3): wanted status $1 and \"$2\", got status $status:" >&2
        echo "$out" >&2
        failures=$((failures + 1))
    fi
}

base=(common/log.h='#pragma once\n' tools/device/port.h='#include "common/log.h"\n'
    history/store.h='#include "tools/device/port.h"\n')

# A library reaching up into a widget folder, on the line it does it.
expect 1 'history/store.cpp:3: includes "app/shell/window.h" (app/shell, layer 9) from history (layer 4)' \
    "$(tree upward "${base[@]}" app/shell/window.h='#pragma once\n' \
        history/store.cpp='#include "history/store.h"\n\n  #  include "app/shell/window.h" // no\n')"
# The same layer, any depth below, a bare name and a header the tree does not hold all pass.
expect 0 'Every include points' \
    "$(tree down "${base[@]}" velqa/frame.h='#include "tools/device/port.h"\n' \
        tools/device/x.cpp='#include "velqa/frame.h"\n#include "x_autogen/moc.h"\n#include "port.h"\n' \
        tests/device/t.cpp='#include "app/shell/w.h"\n' app/shell/w.h='#include "station/s.h"\n' \
        station/s.h='#include "history/store.h"\n#include <app/shell/w.h>\n')"
# An include of a program from a library, and a library above the one including it.
expect 1 'tools/cli/args.cpp:1: includes "tools/updater/options.h"' \
    "$(tree program "${base[@]}" tools/updater/options.h='' tools/cli/args.cpp='#include "tools/updater/options.h"\n')"
expect 1 'app/auth/login.cpp:1: includes "station/job.h" (station, layer 7)' \
    "$(tree service "${base[@]}" station/job.h='' app/auth/login.cpp='#include "station/job.h"\n')"
# A folder nobody placed is named rather than passed over.
expect 1 'folder newlib has no layer' "$(tree unknown "${base[@]}" newlib/a.cpp='')"
# Build folders hold generated copies and are not read.
expect 0 'Every include points' \
    "$(tree build "${base[@]}" build-asan/history/x.cpp='#include "tools/cli/a.h"\n' tools/cli/a.h='')"

exit $((failures > 0))
