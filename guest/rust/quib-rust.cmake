# quib_add_rust_guest(<name> [CRATE <dir>] [LIBRARY <library name>])
#
# builds the unikernel <name> from a Rust crate: a no_std static library
# (crate-type = ["staticlib"]) in <dir> (the current source directory by
# default) that defines quib_main and depends on the kit's crate,
#
#   dravo-quib = { path = "<prefix>/share/dravo-quib/rust" }
#
# LIBRARY is the crate's library name, <name> with - as _ by default. Cargo
# builds it for the host target without SSE and statically relocated, with
# panic = "abort" and fat LTO whatever the crate's own profile says (LTO
# recompiles what it uses of the prebuilt core and alloc, which hold SSE
# code, without SSE), and the kit is linked after it. The cache
# variables CARGO and RUSTC choose the toolchain.

# What a crate on the kit's is built with (the pkg-config file has the flags
# as its variable rustflags): no SSE, a non-PIE image, frame pointers for the
# kit's fault report. RUSTC_BOOTSTRAP lets rustc before 1.68 take the kit's
# crate's alloc error handler, and that crate alone.
set(QUIB_RUST_TARGET x86_64-unknown-linux-gnu)
set(QUIB_RUST_FLAGS -C target-feature=-sse,-sse2 -C relocation-model=static -C force-frame-pointers=yes)
list(JOIN QUIB_RUST_FLAGS " " _quib_rust_flags)
set(QUIB_RUST_ENV "RUSTFLAGS=${_quib_rust_flags}"
  CARGO_PROFILE_RELEASE_PANIC=abort CARGO_PROFILE_RELEASE_LTO=fat CARGO_PROFILE_RELEASE_CODEGEN_UNITS=1
  RUSTC_BOOTSTRAP=dravo_quib)
unset(_quib_rust_flags)

function(quib_add_rust_guest name)
  cmake_parse_arguments(PARSE_ARGV 1 RS "" "CRATE;LIBRARY" "")
  if(NOT RS_CRATE)
    set(RS_CRATE ${CMAKE_CURRENT_SOURCE_DIR})
  endif()
  if(NOT RS_LIBRARY)
    string(REPLACE "-" "_" RS_LIBRARY ${name})
  endif()
  find_program(CARGO cargo REQUIRED)
  set(env ${QUIB_RUST_ENV})
  if(RUSTC)
    list(APPEND env RUSTC=${RUSTC})
  endif()
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/${name}-cargo)
  set(lib ${dir}/${QUIB_RUST_TARGET}/release/lib${RS_LIBRARY}.a)
  # Cargo knows what changed: it runs on every build.
  add_custom_target(${name}-cargo
    COMMAND ${CMAKE_COMMAND} -E env ${env}
      ${CARGO} build --release --target ${QUIB_RUST_TARGET} --target-dir ${dir}
      --manifest-path ${RS_CRATE}/Cargo.toml
    BYPRODUCTS ${lib}
    WORKING_DIRECTORY ${RS_CRATE}
    USES_TERMINAL VERBATIM
    COMMENT "Building the Rust crate of ${name}")
  # Imported and depending on the kit, so that the link names it before the kit's library.
  add_library(${name}-rust STATIC IMPORTED)
  set_target_properties(${name}-rust PROPERTIES
    IMPORTED_LOCATION ${lib}
    INTERFACE_LINK_LIBRARIES dravo-quib::guest)
  set(stub ${CMAKE_CURRENT_BINARY_DIR}/${name}-rust.c)
  file(CONFIGURE OUTPUT ${stub} CONTENT "/* ${name}: all of it is in the Rust library. */\n")
  quib_add_guest(${name} ${stub})
  target_link_libraries(${name} PRIVATE ${name}-rust)
  add_dependencies(${name} ${name}-cargo)
endfunction()
