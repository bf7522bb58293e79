#!/bin/sh
# The container tools link the monitor's reporting unit and nothing else of
# it: no core, no module table, no module.
#
#   tools_symbols.sh NM TOOL...
nm=$1
shift
status=0
for tool in "$@"; do
    if ! syms=$("$nm" -C "$tool"); then
        echo "$tool: $nm failed"
        exit 1
    fi
    # The reporting unit itself must be there, or the symbols read are not the tool's.
    if ! printf '%s\n' "$syms" | grep -q ' quib_die(char const\*, \.\.\.)$'; then
        echo "$tool: no quib_die among its symbols"
        exit 1
    fi
    monitor=$(printf '%s\n' "$syms" | grep -E '[ :](quib_module_[a-z_]+|quib_core_[a-z_]+)([ (]|$)')
    if [ -n "$monitor" ]; then
        echo "$tool links the monitor:"
        printf '%s\n' "$monitor"
        status=1
    fi
done
exit $status
