#!/bin/sh
# Checks the tool's findings for the mod's own signatures in a game image against the linker's symbols.
# usage: game_anchors.sh <wine-run> <oakhollow-anchors.exe> <game.exe> <exit status> <anchor>=<symbol|->...
# Each anchor must be found exactly once, its target at the RVA of the named game variable (nm gives
# its address, objdump the image base), or, for "-", be reported as not found.
set -eu
wine_run=$1
tool=$2
game=$3
expected_status=$4
shift 4

image_base=$(x86_64-w64-mingw32-objdump -p "$game" | awk '$1 == "ImageBase" { print $2 }')
symbols=$(x86_64-w64-mingw32-nm "$game")
raw=$(mktemp)
trap 'rm -f "$raw"' EXIT
status=0
"$wine_run" "$tool" "Z:$game" --all >"$raw" || status=$?
output=$(tr -d '\r' <"$raw")
echo "$output"
[ "$status" -eq "$expected_status" ] || { echo "FAIL: exit status $status, expected $expected_status"; exit 1; }

failures=0
for expectation in "$@"; do
    anchor=${expectation%%=*}
    symbol=${expectation#*=}
    # The anchor's first line says whether it was found; nearest starts may follow it.
    line=$(printf '%s\n' "$output" | grep -m1 "^$anchor: " || true)
    if [ "$symbol" = "-" ]; then
        expected="$anchor: not found"
        [ "$line" = "$expected" ] || { echo "FAIL: expected \"$expected\", got \"$line\""; failures=$((failures + 1)); }
        continue
    fi
    address=$(printf '%s\n' "$symbols" | awk -v name="$symbol" '$3 == name { print $1; exit }')
    [ -n "$address" ] || { echo "FAIL: no symbol $symbol in $game"; failures=$((failures + 1)); continue; }
    target_rva=$(printf '0x%08X' $((0x$address - 0x$image_base)))
    if printf '%s\n' "$line" | grep -Eq "^$anchor: found at RVA 0x[0-9A-F]{8}, target RVA $target_rva \(1 match\)$"; then
        echo "ok: $anchor -> $symbol at RVA $target_rva"
    else
        echo "FAIL: expected $anchor found once with target RVA $target_rva ($symbol), got \"$line\""
        failures=$((failures + 1))
    fi
done
[ "$failures" -eq 0 ]
