#!/bin/sh
# Signs the stand-in game's three engine sites with --make, as a modder would from a signatures file,
# and checks what was made: each signature is found once, at its site, in the game and in the update
# that changed and moved the engine code, where the mod's own signature 1 is lost.
# usage: make_signs.sh <wine-run> <oakhollow-anchors.exe> <game.exe> <game_with_moved_engine.exe>
# Run from the folder that holds both images; the linker's symbols give the sites' RVAs.
set -eu
wine_run=$1
tool=$2
game=$3
updated=$4

# rva <image> <symbol> <offset>: the symbol's RVA plus the offset, as the tool prints RVAs.
rva() {
    base=$(x86_64-w64-mingw32-objdump -p "$1" | awk '$1 == "ImageBase" { print $2 }')
    address=$(x86_64-w64-mingw32-nm "$1" | awk -v name="$2" '$3 == name { print $1; exit }')
    [ -n "$address" ] || { echo "FAIL: no symbol $2 in $1"; exit 1; }
    printf '0x%08X' $((0x$address - 0x$base + $3))
}

# The three sites: where each of the mod's signatures starts.
sites="loaded engineWorldIsLoaded 0
slot engineCheckPlayerSlot 1
objects engineRegisterObjects 4"

scratch=make_signs.$$
trap 'rm -f "$scratch".*' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run <output file> <expected status> <argument>...: runs the tool, output without CR.
run() {
    out=$1
    expected=$2
    shift 2
    status=0
    "$wine_run" "$tool" "$@" >"$out.raw" || status=$?
    tr -d '\r' <"$out.raw" >"$out"
    cat "$out"
    [ "$status" -eq "$expected" ] || fail "exit status $status, expected $expected, for $*"
}

printf '%s\n' "$sites" | while read -r name symbol offset; do
    echo "$name: $(rva "$game" "$symbol" "$offset")  # $symbol + $offset"
done >"$scratch.sites"
echo "# what the mod's signatures match" >>"$scratch.sites"
run "$scratch.made" 0 "$game" --make --signatures "$scratch.sites"

# Signature 1's site with the jump's displacement a wildcard: the byte B0 that the update changed.
grep -qx "loaded: made: \"48 8B 05 ?? ?? ?? ?? 48 85 C0 0F 85 ?? ?? ?? ?? 31 C0 C3\" at RVA $(rva "$game" engineWorldIsLoaded 0), target RVA [^ ]*" \
    "$scratch.made" || fail "signature 1's site was not signed as expected"
printf '%s\n' "$sites" | while read -r name symbol offset; do
    grep -q "^$name: for engine/signatures.h: {\"$name\", \"x" "$scratch.made" || echo "$name" >>"$scratch.missing"
    grep -q "^$name: instruction at byte 0: " "$scratch.made" || echo "$name" >>"$scratch.missing"
done
[ ! -f "$scratch.missing" ] || fail "no C++ form or instructions for: $(sort -u "$scratch.missing" | tr '\n' ' ')"

sed -n 's/^\([a-z]*\): made: "\([^"]*\)".*/\1: \2/p' "$scratch.made" >"$scratch.signatures"
[ "$(grep -c . "$scratch.signatures")" -eq 3 ] || fail "not three signatures made"
for image in "$game" "$updated"; do
    run "$scratch.check" 0 "$image" --signatures "$scratch.signatures"
    printf '%s\n' "$sites" | while read -r name symbol offset; do
        grep -q "^$name: found at RVA $(rva "$image" "$symbol" "$offset")," "$scratch.check" ||
            echo "$name in $image" >>"$scratch.lost"
    done
done
[ ! -f "$scratch.lost" ] || fail "made signatures not found once at their sites: $(tr '\n' ' ' <"$scratch.lost")"
run "$scratch.mods" 1 "$updated"
grep -q "^anchorLoadedPointer: not found$" "$scratch.mods" || fail "the mod's own signature 1 was expected lost in $updated"

# An RVA given as an argument, without 0x, is named as the tool prints RVAs; int3 padding is no site.
loaded=$(rva "$game" engineWorldIsLoaded 0)
run "$scratch.argument" 0 "$game" --make "${loaded#0x}"
grep -q "^$loaded: made: \"48 8B 05" "$scratch.argument" || fail "the argument's site was not named $loaded"
padding=$(rva "$game" engineWorldIsLoaded 32)
run "$scratch.padding" 1 "$game" --make "$padding"
grep -q "^$padding: not made: at [0-9]* bytes of whole instructions (the most it may grow to is 64) it still matches the code [0-9]* times$" \
    "$scratch.padding" || fail "padding was not refused"
grep -qx "$padding: no instruction that refers to it could be signed either" "$scratch.padding" ||
    fail "no line about the references"
[ "$failures" -eq 0 ]
