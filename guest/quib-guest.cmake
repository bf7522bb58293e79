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
  -fno-builtin -mcmodel=small -mgeneral-regs-only -fno-omit-frame-pointer -Wall -Wextra -Werror
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics>)
set(QUIB_GUEST_LINK_OPTIONS
  -nostdlib -static -no-pie -Wl,--build-id=none -Wl,-z,max-page-size=4096
  -Wl,-z,noexecstack -Wl,-T,${QUIB_GUEST_KIT_DIR}/guest.ld)

function(quib_add_guest name)
  add_executable(${name} ${ARGN}
    ${QUIB_GUEST_KIT_DIR}/start.S ${QUIB_GUEST_KIT_DIR}/quib_guest.cc
    ${QUIB_GUEST_KIT_DIR}/quib_fault.cc ${QUIB_GUEST_KIT_DIR}/quib_fault.S)
  target_include_directories(${name} PRIVATE ${QUIB_GUEST_KIT_DIR} ${QUIB_GUEST_ABI_DIR})
  target_compile_options(${name} PRIVATE ${QUIB_GUEST_COMPILE_OPTIONS})
  target_link_options(${name} PRIVATE ${QUIB_GUEST_LINK_OPTIONS})
  set_target_properties(${name} PROPERTIES
    POSITION_INDEPENDENT_CODE OFF
    LINK_DEPENDS ${QUIB_GUEST_KIT_DIR}/guest.ld)
endfunction()
