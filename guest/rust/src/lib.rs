//! The guest kit for Rust unikernels: what a `no_std` static library needs
//! so that `alloc` (`Vec`, `String`, `BTreeMap`, `format!`) works with no
//! glue of its own. Linking this crate gives
//!
//! - the kit's heap (`malloc`, `free`, `realloc`, `calloc`) as the global
//!   allocator, any alignment included;
//! - a panic handler that prints `panicked at FILE:LINE:COL: MESSAGE` on the
//!   console and halts with [`PANIC_STATUS`];
//! - `print!`, `println!`, `eprint!` and `eprintln!` on the console;
//! - [`boot`] and [`cmdline`] (the boot information and the command line as
//!   `quib_main` receives them), [`puts`], [`halt`] and [`walltime`].
//!
//! The unikernel defines `quib_main`, which the kit's start-up code calls:
//!
//! ```ignore
//! #![no_std]
//! extern crate alloc;
//! use dravo_quib::{println, BootInfo};
//!
//! #[no_mangle]
//! pub extern "C" fn quib_main(boot: &BootInfo, _cmdline: *const u8) -> i32 {
//!     println!("{} MiB, \"{}\"", boot.mem_size >> 20, dravo_quib::cmdline());
//!     0
//! }
//! ```
//!
//! Build it with `panic = "abort"` and fat LTO for the host target without
//! SSE (the kit's `quib_add_rust_guest` does). It builds with rustc 1.63 and
//! later; before 1.68 only with RUSTC_BOOTSTRAP=dravo_quib in the
//! environment, which lets this crate alone define its alloc error handler
//! (see build.rs).
#![no_std]
#![cfg_attr(quib_alloc_error_handler, feature(alloc_error_handler))]
// build.rs sets the cfg (see there); rustc before 1.80 knows no such lint.
#![allow(unknown_lints)]
#![allow(unexpected_cfgs)]

mod console;
mod heap;
mod hypercall;
mod panic;

#[doc(hidden)]
pub use console::_print;
pub use console::{puts, Console};
pub use hypercall::{halt, walltime};
pub use panic::PANIC_STATUS;

/// The boot information the start-up code hands `quib_main` (struct
/// quib_boot_info of the kit's quib_abi.h).
#[repr(C)]
pub struct BootInfo {
    /// Guest memory in bytes.
    pub mem_size: u64,
    /// The first byte after the loaded image.
    pub kernel_end: u64,
    /// The command line's guest address.
    pub cmdline: u64,
    /// The time-stamp counter's frequency in Hz, 0 when unknown.
    pub tsc_freq: u64,
}

extern "C" {
    /// Set by the kit's start-up code before it calls `quib_main`.
    static quib_boot: *const BootInfo;
}

/// The boot information, as `quib_main` receives it.
pub fn boot() -> &'static BootInfo {
    // SAFETY: the start-up code sets it before any Rust code runs, and the
    // boot information lives as long as the guest.
    unsafe { quib_boot.as_ref() }.expect("no boot information before start-up")
}

/// The command line, as `quib_main` receives it, as text; bytes that are
/// not UTF-8 end it where they begin.
pub fn cmdline() -> &'static str {
    let p = boot().cmdline as usize as *const u8;
    let mut n = 0;
    // SAFETY: the monitor writes the command line with its terminator, in
    // guest memory that nothing else uses.
    while unsafe { *p.add(n) } != 0 {
        n += 1;
    }
    let bytes = unsafe { core::slice::from_raw_parts(p, n) };
    match core::str::from_utf8(bytes) {
        Ok(s) => s,
        Err(e) => unsafe { core::str::from_utf8_unchecked(&bytes[..e.valid_up_to()]) },
    }
}

// No unwinding happens in the kit's profile (`panic = "abort"`), but LTO can
// keep cleanup code of the prebuilt `alloc` that names the unwinder's resume
// call. A weak definition links it to a report that is never reached, and
// gives way to a real unwinder that the unikernel links.
core::arch::global_asm!(
    ".weak _Unwind_Resume",
    ".type _Unwind_Resume, @function",
    "_Unwind_Resume:",
    "jmp quib_rust_unwind_resume",
);

#[doc(hidden)]
#[no_mangle]
pub extern "C" fn quib_rust_unwind_resume() -> ! {
    puts(b"_Unwind_Resume: unwinding in a guest built with panic = \"abort\"\n");
    halt(PANIC_STATUS)
}
