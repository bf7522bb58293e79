# Building unikernels for dravo-quib.
#
#   include(<kit>/quib-guest.cmake)
#   quib_add_guest(hello hello.cc)
#
# builds the ELF64 executable "hello" from the given sources and the kit's
# start-up code, freestanding, at physical 1 MiB.

set(QUIB_GUEST_KIT_DIR ${CMAKE_CURRENT_LIST_DIR})
if(EXISTS ${QUIB_GUEST_KIT_DIR}/quib_abi.h)
  set(QUIB_GUEST_ABI_DIR ${QUIB_GUEST_KIT_DIR})
else()
  set(QUIB_GUEST_ABI_DIR ${QUIB_GUEST_KIT_DIR}/../src)
endif()

set(QUIB_GUEST_COMPILE_OPTIONS
  -ffreestanding -fno-pic -fno-pie -mno-red-zone -fno-stack-protector
  -fcf-protection=none -fno-asynchronous-unwind-tables -fno-unwind-tables
  -fno-builtin -mcmodel=small -mgeneral-regs-only -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
set(QUIB_GUEST_LINK_OPTIONS
  -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-z,max-page-size=4096
  -Wl,-z,noexecstack -Wl,-T,${QUIB_GUEST_KIT_DIR}/guest.ld)

function(quib_add_guest name)
  add_executable(${name} ${ARGN}
    ${QUIB_GUEST_KIT_DIR}/start.S ${QUIB_GUEST_KIT_DIR}/quib_guest.cc)
  target_include_directories(${name} PRIVATE ${QUIB_GUEST_KIT_DIR} ${QUIB_GUEST_ABI_DIR})
  target_compile_options(${name} PRIVATE ${QUIB_GUEST_COMPILE_OPTIONS})
  target_link_options(${name} PRIVATE ${QUIB_GUEST_LINK_OPTIONS})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE OFF
    LINK_DEPENDS ${QUIB_GUEST_KIT_DIR}/guest.ld)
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
