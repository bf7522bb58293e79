#!/bin/sh
# Runs a command that starts a private engine while holding the machine's one
# engine lock. The lock is in root's /run, where no other user can plant it or
# hold it; without root the command is skipped (exit 77), as it would skip.
#
#   one_engine.sh COMMAND [ARG...]
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root" >&2; exit 77; }
exec flock /run/quib-engine.lock "$@"
