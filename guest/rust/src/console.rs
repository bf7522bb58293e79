//! Console output: `print!` and the others format into a buffer on the
//! stack and hand it over in pieces, since every piece is a hypercall (an
//! exit to the monitor) and formatting writes many small ones.

use core::fmt::{self, Write};

use crate::hypercall::puts_raw;

/// Writes bytes to the console as they are.
pub fn puts(bytes: &[u8]) {
    if !bytes.is_empty() {
        puts_raw(bytes.as_ptr(), bytes.len());
    }
}

/// The console as a `fmt::Write`, unbuffered.
pub struct Console;

impl Write for Console {
    fn write_str(&mut self, s: &str) -> fmt::Result {
        puts(s.as_bytes());
        Ok(())
    }
}

pub(crate) struct Buffered {
    buf: [u8; 256],
    used: usize,
}

impl Buffered {
    pub(crate) const fn new() -> Self {
        Buffered {
            buf: [0; 256],
            used: 0,
        }
    }

    pub(crate) fn write_bytes(&mut self, mut bytes: &[u8]) {
        while !bytes.is_empty() {
            if self.used == self.buf.len() {
                self.flush();
            }
            let n = core::cmp::min(bytes.len(), self.buf.len() - self.used);
            self.buf[self.used..self.used + n].copy_from_slice(&bytes[..n]);
            self.used += n;
            bytes = &bytes[n..];
        }
    }

    pub(crate) fn flush(&mut self) {
        puts(&self.buf[..self.used]);
        self.used = 0;
    }
}

impl Write for Buffered {
    fn write_str(&mut self, s: &str) -> fmt::Result {
        self.write_bytes(s.as_bytes());
        Ok(())
    }
}

#[doc(hidden)]
pub fn _print(args: fmt::Arguments) {
    let mut out = Buffered::new();
    let _ = out.write_fmt(args);
    out.flush();
}

/// Prints to the console, as std's `print!`.
#[macro_export]
macro_rules! print {
    ($($arg:tt)*) => { $crate::_print(::core::format_args!($($arg)*)) };
}

/// Prints a line to the console, as std's `println!`.
#[macro_export]
macro_rules! println {
    () => { $crate::_print(::core::format_args!("\n")) };
    ($($arg:tt)*) => { $crate::_print(::core::format_args!("{}\n", ::core::format_args!($($arg)*))) };
}

/// The guest has one console: standard error is standard output.
#[macro_export]
macro_rules! eprint {
    ($($arg:tt)*) => { $crate::_print(::core::format_args!($($arg)*)) };
}

/// Prints a line to the console, as std's `eprintln!`.
#[macro_export]
macro_rules! eprintln {
    () => { $crate::_print(::core::format_args!("\n")) };
    ($($arg:tt)*) => { $crate::_print(::core::format_args!("{}\n", ::core::format_args!($($arg)*))) };
}
