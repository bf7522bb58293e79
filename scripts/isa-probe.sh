#!/bin/sh
# Which instructions a guest may use on this host's KVM: runs the isaprobe
# unikernel once per instruction and prints a table (Markdown) of what CPUID
# claims and what happened. Exits non-zero if a run ended in any other way
# than running the instruction, with its right or wrong result, an exception
# that the kit reports, or the monitor's own KVM error.
#   scripts/isa-probe.sh [BUILD_DIR]    (default: build; run `make build` first)
set -eu
build=${1:-build}
monitor=$build/dravo-quib
probe=$build/guest/demos/isaprobe
[ -x "$monitor" ] && [ -f "$probe" ] || { echo "build first: $monitor, $probe" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/quib-isa-XXXXXX")
trap 'rm -rf "$work"' EXIT

# A net descriptor that never becomes readable: a FIFO open for reading and writing.
run() {
    mkfifo "$work/quiet"
    { rm "$work/quiet"; timeout 30 "$monitor" --mem=2 --net=@3 "$probe" "$@"; } 3<>"$work/quiet"
}

run list >"$work/list"
odd=0
echo "| instruction | probe | CPUID says | on this host |"
echo "|---|---|---|---|"
while IFS="$(printf '\t')" read -r name what; do
    status=0
    run "$name" >"$work/out" 2>"$work/err" || status=$?
    cpuid=$(sed -n 's/^cpuid //p' "$work/out")
    if [ $status -eq 0 ] && grep -qx ran "$work/out"; then
        result="runs"
    elif [ $status -eq 3 ] && grep -qx "wrong result" "$work/out"; then
        result="runs, wrong result (another instruction's encoding)"
    elif [ $status -eq 1 ] && grep -q "^dravo-quib: KVM: " "$work/err" && ! grep -qx ran "$work/out"; then
        result="ends the run: \`$(sed 's/^dravo-quib: //' "$work/err")\`"
    elif [ $status -ge 128 ] && grep -q '^\*\*\* guest exception: ' "$work/out"; then
        # the kit's exception report, which halts with 128 + the vector
        result="raises $(sed -n 's/^\*\*\* guest exception: \([^,]*\),.*/\1/p' "$work/out") in the guest"
    else
        result="UNEXPECTED: status $status, $(cat "$work/out" "$work/err" | tr '\n' ' ')"
        odd=1
    fi
    # the baseline must run, or nothing in the table means anything
    [ "$name" != add ] || [ "$result" = runs ] || odd=1
    echo "| $name | $what | $cpuid | $result |"
done <"$work/list"
exit $odd
