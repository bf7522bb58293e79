//! A Rust unikernel: a no_std static library whose `quib_main` the kit's
//! start-up code calls. The header's hypercalls are inline C functions, so
//! glue.c hands the two it needs over as real ones.
#![no_std]

use core::fmt::{self, Write};
use core::panic::PanicInfo;

/// The boot information (struct quib_boot_info in quib_abi.h).
#[repr(C)]
pub struct BootInfo {
    pub mem_size: u64,
    pub kernel_end: u64,
    pub cmdline: u64,
    pub tsc_freq: u64,
}

extern "C" {
    fn hello_puts(data: *const u8, len: usize);
    fn hello_halt(status: i32) -> !;
    fn malloc(size: usize) -> *mut u8;
    fn free(p: *mut u8);
    fn quib_printf(fmt: *const u8, ...) -> i32;
}

struct Console;

impl Write for Console {
    fn write_str(&mut self, s: &str) -> fmt::Result {
        unsafe { hello_puts(s.as_ptr(), s.len()) };
        Ok(())
    }
}

/// The NUL-terminated command line as text.
fn cmdline_str<'a>(p: *const u8) -> &'a str {
    let mut n = 0;
    while unsafe { *p.add(n) } != 0 {
        n += 1;
    }
    core::str::from_utf8(unsafe { core::slice::from_raw_parts(p, n) }).unwrap_or("(not UTF-8)")
}

#[no_mangle]
pub extern "C" fn quib_main(boot: &BootInfo, cmdline: *const u8) -> i32 {
    // A buffer from the kit's heap.
    let n = 16;
    let squares = unsafe { core::slice::from_raw_parts_mut(malloc(n * 8) as *mut u64, n) };
    for (i, s) in squares.iter_mut().enumerate() {
        *s = (i * i) as u64;
    }
    let sum: u64 = squares.iter().sum();
    unsafe { free(squares.as_mut_ptr() as *mut u8) };

    let _ = writeln!(Console, "hello from Rust: {} MiB, command line \"{}\"",
                     boot.mem_size >> 20, cmdline_str(cmdline));
    // Formatting a u128 runs the part of core that the prebuilt library has in SSE.
    let _ = writeln!(Console, "sum of squares below {}: {}, mem << 70 = {}",
                     n, sum, (boot.mem_size as u128) << 70);
    unsafe { quib_printf(b"and %s through the kit's printf\n\0".as_ptr(), b"this\0".as_ptr()) };
    0
}

#[panic_handler]
fn panic(info: &PanicInfo) -> ! {
    let _ = writeln!(Console, "panic: {}", info);
    unsafe { hello_halt(101) }
}
