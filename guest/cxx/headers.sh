#!/bin/sh
# Lays out the C++ standard library's headers as libstdc++'s own install
# would for a single-threaded newlib target, from gcc's source tree:
#   headers.sh GCC_SOURCE_DIR CONFIG_FRAGMENT OUTPUT_DIR
# The generic headers are copied as they are; the target's (bits/c++config.h,
# os_defines.h, ctype, locale, I/O, threads) are chosen and edited the way
# libstdc++-v3/include/Makefile.am does, with the configure results written
# out by hand in CONFIG_FRAGMENT.
set -eu
gcc=$1 fragment=$2 out=$3
here=$(dirname "$0")
src=$gcc/libstdc++-v3
conf=$src/config
rm -rf "$out.tmp"
mkdir -p "$out.tmp/bits" "$out.tmp/ext"
o=$out.tmp

cp "$src"/include/std/* "$src"/include/c_global/* "$o/"
for d in backward bits debug decimal experimental ext parallel pstl tr1 tr2; do
    cp -R "$src/include/$d" "$o/"
done
for h in compare cxxabi.h exception initializer_list new typeinfo; do
    cp "$src/libsupc++/$h" "$o/"
done
for h in atomic_lockfree_defines.h cxxabi_forced.h exception_defines.h exception_ptr.h hash_bytes.h \
    nested_exception.h exception.h cxxabi_init_exception.h; do
    cp "$src/libsupc++/$h" "$o/bits/"
done

# The target's choices: newlib's ctype tables, generic CPU, the "generic"
# (C) locale model, stdio-based files, operator new as the allocator.
cp "$conf"/os/newlib/os_defines.h "$conf"/os/newlib/ctype_base.h "$conf"/os/newlib/ctype_inline.h \
    "$conf"/cpu/generic/atomic_word.h "$conf"/cpu/generic/cxxabi_tweaks.h "$conf"/cpu/generic/cpu_defines.h \
    "$conf"/os/generic/error_constants.h "$conf"/locale/generic/messages_members.h \
    "$conf"/locale/generic/time_members.h "$o/bits/"
cp "$conf"/cpu/generic/opt/bits/opt_random.h "$o/bits/"
cp "$conf"/cpu/generic/opt/ext/opt_random.h "$o/ext/"
cp "$conf"/locale/generic/c_locale.h "$o/bits/c++locale.h"
cp "$conf"/io/basic_file_stdio.h "$o/bits/basic_file.h"
cp "$conf"/io/c_io_stdio.h "$o/bits/c++io.h"
cp "$conf"/allocator/new_allocator_base.h "$o/bits/c++allocator.h"

# Threads: none, so the single-threaded gthreads layer.
U='[ABCDEFGHIJKLMNOPQRSTUVWXYZ_]'
sed -e '/^#pragma/b' -e "/^#/s/\($U$U*\)/_GLIBCXX_\1/g" -e 's/_GLIBCXX_SUPPORTS_WEAK/__GXX_WEAK__/g' \
    -e 's/_GLIBCXX___MINGW32_GLIBCXX___/__MINGW32__/g' -e 's,^#include "\(.*\)",#include <bits/\1>,g' \
    <"$gcc/libgcc/gthr.h" >"$o/bits/gthr.h"
for h in gthr-single.h gthr-default.h; do
    sed -e 's/\(UNUSED\)/_GLIBCXX_\1/g' -e "s/\(GCC$U*_H\)/_GLIBCXX_\1/g" -e 's/SUPPORTS_WEAK/__GXX_WEAK__/g' \
        -e "s/\($U*USE_WEAK\)/_GLIBCXX_\1/g" -e 's,^#include "\(.*\)",#include <bits/\1>,g' \
        <"$gcc/libgcc/gthr-single.h" >"$o/bits/$h"
done

# c++config.h: the template with the ABI choices of a default build (new
# string ABI, both ABIs' names, extern templates, visible symbols), no
# __float128 (a soft-float guest has no registers for it), then the
# configure results.
date=$(cat "$gcc/gcc/DATESTAMP")
release=$(sed 's/^\([0-9]*\).*$/\1/' "$gcc/gcc/BASE-VER")
sed -e "s,define __GLIBCXX__,define __GLIBCXX__ $date," \
    -e "s,define _GLIBCXX_RELEASE,define _GLIBCXX_RELEASE $release," \
    -e "s,define _GLIBCXX_INLINE_VERSION, define _GLIBCXX_INLINE_VERSION 0," \
    -e "s,define _GLIBCXX_HAVE_ATTRIBUTE_VISIBILITY, define _GLIBCXX_HAVE_ATTRIBUTE_VISIBILITY 1," \
    -e "s,define _GLIBCXX_EXTERN_TEMPLATE$, define _GLIBCXX_EXTERN_TEMPLATE 1," \
    -e "s,define _GLIBCXX_USE_DUAL_ABI, define _GLIBCXX_USE_DUAL_ABI 1," \
    -e "s,define _GLIBCXX_USE_CXX11_ABI, define _GLIBCXX_USE_CXX11_ABI 1," \
    -e "s,define _GLIBCXX_USE_ALLOCATOR_NEW, define _GLIBCXX_USE_ALLOCATOR_NEW 1," \
    -e "s,define _GLIBCXX_USE_FLOAT128,undef _GLIBCXX_USE_FLOAT128," \
    <"$src/include/bits/c++config" >"$o/bits/c++config.h"
cat "$fragment" >>"$o/bits/c++config.h"
echo '#endif // _GLIBCXX_CXX_CONFIG_H' >>"$o/bits/c++config.h"

# clang refuses a long double anywhere in a function it compiles once x87 is
# off, which every guest compiled without SSE has; gcc only where it would
# emit x87 code. So the non-template functions of long double are left out
# for clang without SSE (_QUIB_NO_LONG_DOUBLE, set in the fragment).
grep -rl 'long double' "$o" | while read -r f; do
    awk -f "$here/no_long_double.awk" "$f" >"$f.new"
    mv "$f.new" "$f"
done

rm -rf "$out"
mv "$o" "$out"
