# Building unikernels for dravo-quib.
#
#   find_package(dravo-quib CONFIG REQUIRED)
#   quib_add_guest(hello hello.cc)
#
# builds the ELF64 executable "hello" from the given C or C++ sources, linked
# with the kit (start-up code, runtime, heap, linker script: image at physical
# 1 MiB) through the target dravo-quib::guest, freestanding and without SSE.
# A target of one's own can link dravo-quib::guest instead.
#
# The unikernel's own sources get -Wall -Wextra (-Werror too when
# QUIB_GUEST_WERROR is set) and, when no CMAKE_BUILD_TYPE was chosen, -O2 -g
# (optimised, with debug information for gdb, as RelWithDebInfo): a build
# type, or a -O of one's own added with target_compile_options after this
# call, overrides it.

# The floating-point profile (QUIB_GUEST_FLOAT) of the unikernel's code and
# its C library:
#   soft  runs on every host. Floating-point code is compiled in soft-float
#         mode, its arithmetic calls the kit's soft-float routines; only clang
#         can do that on x86-64 (CC=clang CXX=clang++), gcc builds integer code.
#   sse   SSE on, for hosts whose virtualisation runs it (real hardware):
#         faster floating point, with gcc or clang.
set(QUIB_GUEST_FLOAT soft CACHE STRING "Guests' floating point: soft (runs everywhere) or sse")
set_property(CACHE QUIB_GUEST_FLOAT PROPERTY STRINGS soft sse)
if(QUIB_GUEST_FLOAT STREQUAL "soft")
  set(QUIB_GUEST_FLOAT_OPTIONS -msoft-float -mno-sse -mno-mmx -mno-80387)
  set(QUIB_GUEST_LIBC_SUFFIX "")
elseif(QUIB_GUEST_FLOAT STREQUAL "sse")
  set(QUIB_GUEST_FLOAT_OPTIONS)
  set(QUIB_GUEST_LIBC_SUFFIX "_sse")
else()
  message(FATAL_ERROR "QUIB_GUEST_FLOAT is \"${QUIB_GUEST_FLOAT}\": soft or sse")
endif()

# Code generation for every guest object. The kit's own code adds
# -mgeneral-regs-only (QUIB_GUEST_KIT_OPTIONS): it serves both profiles.
set(QUIB_GUEST_CODEGEN_COMMON_OPTIONS
  -ffreestanding -fno-pic -fno-pie -mno-red-zone -fno-stack-protector
  -fcf-protection=none -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-builtin -mcmodel=small
  -fno-omit-frame-pointer) # the fault report walks the frame pointers
set(QUIB_GUEST_CODEGEN_OPTIONS ${QUIB_GUEST_CODEGEN_COMMON_OPTIONS} ${QUIB_GUEST_FLOAT_OPTIONS})
set(QUIB_GUEST_KIT_OPTIONS -mgeneral-regs-only)
# C++ exceptions and type information cost every image its unwind tables,
# the unwinder and libsupc++: off unless QUIB_GUEST_EXCEPTIONS is set before
# find_package, which links libquib_cxx_eh.a and keeps the tables.
if(QUIB_GUEST_EXCEPTIONS)
  set(QUIB_GUEST_CXX_OPTIONS -fexceptions -frtti -fno-threadsafe-statics)
else()
  set(QUIB_GUEST_CXX_OPTIONS -fno-exceptions -fno-rtti -fno-threadsafe-statics)
endif()
set(QUIB_GUEST_COMPILE_OPTIONS ${QUIB_GUEST_CODEGEN_OPTIONS})
foreach(opt IN LISTS QUIB_GUEST_CXX_OPTIONS)
  list(APPEND QUIB_GUEST_COMPILE_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:${opt}>)
endforeach()
# clang's soft-float va_arg of a double reads the wrong place; C gets the C
# library's corrected one.
if(QUIB_GUEST_FLOAT STREQUAL "soft")
  list(APPEND QUIB_GUEST_COMPILE_OPTIONS "$<$<COMPILE_LANGUAGE:C>:SHELL:-include quib_soft_va.h>")
endif()
# -static alone makes a non-PIE executable from -fno-pie objects; -no-pie
# would only draw clang's "unused argument" warning. quib_main is asked for
# from the start, so that it may come from a library (a Rust one, say) that
# the link names before the kit's; without one of the unikernel's own, the
# kit's calls main(argc, argv).
set(QUIB_GUEST_LINK_OPTIONS
  -nostdlib -static -Wl,--build-id=none -Wl,-z,max-page-size=4096 -Wl,-z,noexecstack
  -Wl,--undefined=quib_main)

function(quib_add_guest name)
  if(NOT TARGET dravo-quib::guest)
    message(FATAL_ERROR "quib_add_guest: no target dravo-quib::guest: "
      "call find_package(dravo-quib CONFIG REQUIRED) first")
  endif()
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE dravo-quib::guest)
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  if(QUIB_GUEST_WERROR)
    target_compile_options(${name} PRIVATE -Werror)
  endif()
  get_property(multi GLOBAL PROPERTY GENERATOR_IS_MULTI_CONFIG)
  if(NOT multi AND NOT CMAKE_BUILD_TYPE)
    target_compile_options(${name} PRIVATE -O2 -g)
  endif()
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
endfunction()

# quib_add_image(<target> <guest> [NAME <reference>] [OUTPUT <file>]
#                [ARGS <arg>...] [ANNOTATIONS <key>=<value>...] [PLAIN])
#
# writes <target>.tar (or OUTPUT): an OCI image layout archive of the
# unikernel <guest> (a target or a file), for `ctr image import` and
# `podman load`. NAME defaults to localhost/<guest file name>:latest; ARGS
# are the image's default guest arguments. PLAIN writes an ordinary image
# without the unikernel marks (for a Linux program, e.g. to compare with).
function(quib_add_image target guest)
  cmake_parse_arguments(PARSE_ARGV 2 IMG "PLAIN" "NAME;OUTPUT" "ARGS;ANNOTATIONS")
  if(TARGET quib-pack)
    set(pack $<TARGET_FILE:quib-pack>)
    set(deps quib-pack)
  else()
    find_program(QUIB_PACK quib-pack HINTS ${QUIB_GUEST_KIT_DIR}/../../../bin REQUIRED)
    set(pack ${QUIB_PACK})
    set(deps)
  endif()
  if(TARGET ${guest})
    set(kernel $<TARGET_FILE:${guest}>)
    list(APPEND deps ${guest})
  else()
    set(kernel ${guest})
    list(APPEND deps ${guest})
  endif()
  if(IMG_OUTPUT)
    set(out ${IMG_OUTPUT})
  else()
    set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}.tar)
  endif()
  set(opts --output=${out})
  if(IMG_NAME)
    list(APPEND opts --name=${IMG_NAME})
  endif()
  foreach(a ${IMG_ANNOTATIONS})
    list(APPEND opts --annotation=${a})
  endforeach()
  if(IMG_PLAIN)
    list(APPEND opts --plain)
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND ${pack} ${opts} -- ${kernel} ${IMG_ARGS}
    DEPENDS ${deps} VERBATIM
    COMMENT "Packing ${target}")
  add_custom_target(${target} ALL DEPENDS ${out})
endfunction()
