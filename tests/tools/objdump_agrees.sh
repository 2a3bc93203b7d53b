#!/bin/sh
# Checks the tool's RIP-relative targets against the disassembler on a real PE DLL.
# usage: objdump_agrees.sh <wine-run> <oakhollow-anchors.exe> <dll>
# For a few 7-byte RIP-relative instructions that objdump decodes (the first MOV RAX, LEA RCX and
# MOV RBX loads, and the first one with a negative displacement), it writes a signature the way a
# modder would (the displacement wildcarded, the next instruction's bytes fixed), runs the tool with
# --all, and requires the match at the instruction's RVA to show the target objdump prints.
set -eu
wine_run=$1
tool=$2
dll=$3
objdump=x86_64-w64-mingw32-objdump

image_base=$($objdump -p "$dll" | awk '$1 == "ImageBase" { print $2 }')
[ -n "$image_base" ] || { echo "no ImageBase in $objdump -p $dll"; exit 1; }

# One line per chosen instruction: "<address> <target> <signature>", all from objdump -d.
picks=$($objdump -d "$dll" | awk -F'\t' '
    function take(kind) {
        if (kind in taken) return
        taken[kind] = 1
        pending = $1 " " target " " b[1] " " b[2] " " b[3] " ?? ?? ?? ??"
    }
    pending != "" {
        # The next line holds the next instruction; its bytes make the signature specific.
        count = split($2, next_bytes, " ")
        for (k = 1; k <= count && k <= 6; ++k) pending = pending " " next_bytes[k]
        print pending
        pending = ""
    }
    NF >= 3 && $3 ~ /\(%rip\)/ && match($3, /# [0-9a-f]+/) {
        target = substr($3, RSTART + 2, RLENGTH - 2)
        if (split($2, b, " ") != 7 || b[1] !~ /^4/) next
        head = b[1] " " b[2] " " b[3]
        if (head == "48 8b 05") take("mov rax")
        else if (head == "48 8d 0d") take("lea rcx")
        else if (head == "48 8b 1d") take("mov rbx")
        if (b[7] == "ff") take("negative")
    }' | sed 's/^ *//; s/:  */ /')
[ "$(printf '%s\n' "$picks" | grep -c .)" -ge 3 ] || { echo "too few RIP-relative instructions in $dll:"; echo "$picks"; exit 1; }

dll_path="Z:$dll"
failures=0
printf '%s\n' "$picks" | {
    while read -r address target signature; do
        rva=$(printf '0x%08X' $((0x$address - 0x$image_base)))
        target_rva=$(printf '0x%08X' $((0x$target - 0x$image_base)))
        output=$("$wine_run" "$tool" "$dll_path" --all "$signature" | tr -d '\r')
        line=$(printf '%s\n' "$output" | grep "^  match at RVA $rva," || true)
        expected="  match at RVA $rva, target RVA $target_rva"
        if [ "$line" = "$expected" ]; then
            echo "ok: $signature at RVA $rva -> $target_rva (objdump: $address -> $target)"
        else
            echo "FAIL: $signature at RVA $rva: objdump says target $target_rva (from $address -> $target)"
            echo "tool printed: ${line:-no match at that RVA}"
            printf '%s\n' "$output" | head -5
            failures=$((failures + 1))
        fi
    done
    [ "$failures" -eq 0 ]
}
