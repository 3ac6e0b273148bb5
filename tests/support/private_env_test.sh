#!/usr/bin/env bash
# The private test environment: every folder a program could write its user's files into is the
# test's own and goes afterwards, the status is the test's, and the keyring's daemon has ended
# before its folder is removed.
set -euo pipefail
wrapper=$1
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# True when a process still runs with `home` as its HOME (-q: some may end while being read).
outlived() {
    grep -qsz "^HOME=$1\$" /proc/[0-9]*/environ
}

# Run from a caller whose own folders are set, as a developer's shell has them.
caller=$(mktemp -d)
trap 'rm -rf "$caller"' EXIT
export HOME=$caller/home XDG_CONFIG_HOME=$caller/config XDG_DATA_HOME=$caller/data \
    XDG_STATE_HOME=$caller/state XDG_CACHE_HOME=$caller/cache XDG_RUNTIME_DIR=$caller/runtime \
    TMPDIR=$caller

report='for v in HOME XDG_CONFIG_HOME XDG_DATA_HOME XDG_STATE_HOME XDG_CACHE_HOME XDG_RUNTIME_DIR TMPDIR; do
    eval "printf \"%s=%s\n\" $v \"\${$v-}\""; done
    stat -c "runtime=%a" "$XDG_RUNTIME_DIR"'
for mode in plain --keyring; do
    args=()
    [[ $mode == plain ]] || args=(--keyring)
    out=$("$wrapper" "${args[@]}" sh -c "$report")
    home=$(sed -n 's/^HOME=//p' <<<"$out")
    root=$(dirname "$home")
    [[ $root == "$caller"/tandrel-test-* ]] || fail "$mode: HOME $home is not in a fresh folder"
    while IFS='=' read -r name value; do
        [[ $name == runtime ]] && continue
        [[ -n $value && $value == "$root"/* ]] || fail "$mode: $name=$value is not under $root"
    done <<<"$out"
    grep -qx 'runtime=700' <<<"$out" || fail "$mode: the runtime folder is not the user's alone"
    [[ ! -e $root ]] || fail "$mode: $root is left behind"
    outlived "$home" && fail "$mode: a process of the test outlived it"

    status=0
    "$wrapper" "${args[@]}" sh -c 'exit 3' || status=$?
    [[ $status == 3 ]] || fail "$mode: a test that ends with 3 gave $status"
done

# Many short keyring sessions in a row: each ends its daemon and removes its folder without a
# complaint.
for _ in 1 2 3 4 5; do
    errors=$caller/errors
    home=$("$wrapper" --keyring sh -c 'echo "$HOME"' 2>"$errors") || fail "keyring session failed"
    outlived "$home" && fail "the keyring daemon outlived its session"
    err=$(grep -v 'fd limit' "$errors" || true)
    [[ -z $err ]] || fail "keyring session said: $err"
done
rm -f "$caller/errors"
[[ -z $(ls "$caller" | grep tandrel-test-) ]] || fail "folders left behind: $(ls "$caller")"
exit $((failures > 0))
