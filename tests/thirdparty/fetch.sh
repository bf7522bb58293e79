#!/bin/sh
# Fetches a third party's unmodified upstream sources from Debian's archive
# and prints the directory they were unpacked in.
#   fetch.sh CACHE_DIR zlib|lua|cjson
# The tarball is the source package's .orig one, taken with apt-get through
# an apt configuration of our own (the machine's is left alone). apt checks
# it against the signed Sources index; the index must list the checksum
# pinned below, so that the sources are the ones the builds here list.
# Downloads and the unpacked tree stay in CACHE_DIR for the next run.
# Exit 77 (skip) when the archive cannot be reached.
set -eu
cache=$1 name=$2

# name  source package  .orig tarball  SHA-256 (as the bookworm Sources index lists it)
case $name in
zlib) pkg=zlib file=zlib_1.2.13.dfsg.orig.tar.bz2 dir=zlib-1.2.13.dfsg
    sum=71feb7947e3c00ef125f83b79a4e529bde31171e5babe48b391f06758d1ab0a1 ;;
lua) pkg=lua5.4 file=lua5.4_5.4.4.orig.tar.gz dir=lua-5.4.4
    sum=164c7849653b80ae67bec4b7473b884bf5cc8d2dca05653475ec2ed27b9ebf61 ;;
cjson) pkg=cjson file=cjson_1.7.15.orig.tar.gz dir=cJSON-1.7.15
    sum=5308fd4bd90cef7aa060558514de6a1a4a0819974a26e6ed13973c5f624c24b2 ;;
*) echo "fetch.sh: unknown third party: $name" >&2; exit 2 ;;
esac

mkdir -p "$cache"
# Tests run in parallel: one fetch at a time, the others find it done.
exec 9>"$cache/lock"
flock 9

if [ -d "$cache/src/$dir" ]; then
    echo "$cache/src/$dir"
    exit 0
fi

if ! [ -f "$cache/$file" ] || ! echo "$sum  $cache/$file" | sha256sum -c --status; then
    rm -f "$cache/$file"
    apt=$cache/apt
    mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/apt.conf.d" "$apt/preferences" "$apt/sources"
    # As root, apt downloads as its own unprivileged user, as it does for the
    # machine's lists; it needs to write where it downloads to. Otherwise the
    # caller downloads as itself.
    sandbox=$(id -un)
    if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
        sandbox=_apt
        chown _apt "$apt/lists/partial"
    fi
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian bookworm main" \
        >"$apt/sources.list"
    set -- -o Dir::Etc::SourceList="$apt/sources.list" -o Dir::Etc::SourceParts="$apt/sources" \
        -o Dir::Etc::Parts="$apt/apt.conf.d" -o Dir::Etc::PreferencesParts="$apt/preferences" \
        -o Dir::State::Lists="$apt/lists" -o Dir::Cache="$apt/cache" -o Debug::NoLocking=1 \
        -o APT::Sandbox::User="$sandbox" -o Acquire::Retries=2 -o Acquire::http::Timeout=30
    if ! apt-cache "$@" showsrc "$pkg" >/dev/null 2>&1; then
        if ! timeout 300 apt-get "$@" -q update >"$apt/update.log" 2>&1 ||
            grep -q '^\(W\|E\): Failed to fetch' "$apt/update.log"; then
            echo "skipped: Debian's archive cannot be reached (apt-get update):"
            tail -n 3 "$apt/update.log"
            exit 77
        fi
    fi
    apt-cache "$@" showsrc "$pkg" | grep -q "^ $sum [0-9]* $file\$" || {
        echo "fetch.sh: the archive's index no longer lists $file with SHA-256 $sum" >&2
        exit 1
    }
    tmp=$(mktemp -d "$cache/dl-XXXXXX")
    [ "$sandbox" != _apt ] || chown _apt "$tmp"
    if ! (cd "$tmp" && timeout 300 apt-get "$@" -q source --download-only --tar-only "$pkg") >"$tmp.log" 2>&1; then
        if grep -q 'Failed to fetch\|Could not \(resolve\|connect\)\|Temporary failure' "$tmp.log"; then
            echo "skipped: Debian's archive cannot be reached (apt-get source):"
            tail -n 3 "$tmp.log"
            rm -rf "$tmp" "$tmp.log"
            exit 77
        fi
        cat "$tmp.log" >&2
        rm -rf "$tmp" "$tmp.log"
        exit 1
    fi
    echo "$sum  $tmp/$file" | sha256sum -c --status || {
        echo "fetch.sh: $file from the archive does not have SHA-256 $sum" >&2
        rm -rf "$tmp" "$tmp.log"
        exit 1
    }
    mv "$tmp/$file" "$cache/$file"
    rm -rf "$tmp" "$tmp.log"
fi

# Unpacked aside and renamed, so that an interrupted run leaves no half tree.
mkdir -p "$cache/src"
tmp=$(mktemp -d "$cache/src/unpack-XXXXXX")
tar -xf "$cache/$file" -C "$tmp"
mv "$tmp/$dir" "$cache/src/$dir"
rm -rf "$tmp"
echo "$cache/src/$dir"
