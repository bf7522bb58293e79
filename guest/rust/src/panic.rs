//! The panic handler: one line on the console, `panicked at FILE:LINE:COL:
//! MESSAGE`, then a halt with PANIC_STATUS (no exit handlers run).
//!
//! On stable rustc before 1.81 `PanicInfo` gives its message only inside its
//! `Display` text, which reads `panicked at 'MESSAGE', LOCATION` up to 1.72
//! and `panicked at LOCATION:\nMESSAGE` from 1.73 on. The handler formats it
//! twice: once to measure it, once to print the message's bytes alone.

use core::fmt::{self, Write};
use core::panic::PanicInfo;
use core::sync::atomic::{AtomicBool, Ordering};

use crate::console::{puts, Buffered};
use crate::hypercall::halt;

/// The exit status of a guest that panicked (std's for a process).
pub const PANIC_STATUS: i32 = 101;

const PREFIX: &[u8] = b"panicked at ";

static PANICKING: AtomicBool = AtomicBool::new(false);

/// Counts the bytes written and keeps the one at `peek`.
struct Measure {
    len: usize,
    peek: usize,
    peeked: u8,
}

impl Write for Measure {
    fn write_str(&mut self, s: &str) -> fmt::Result {
        if self.peek >= self.len && self.peek < self.len + s.len() {
            self.peeked = s.as_bytes()[self.peek - self.len];
        }
        self.len += s.len();
        Ok(())
    }
}

/// Passes on the bytes from `from` up to `to`, dropping the rest.
struct Window<'a> {
    out: &'a mut Buffered,
    at: usize,
    from: usize,
    to: usize,
}

impl Write for Window<'_> {
    fn write_str(&mut self, s: &str) -> fmt::Result {
        let b = s.as_bytes();
        let start = self.from.clamp(self.at, self.at + b.len()) - self.at;
        let end = self.to.clamp(self.at, self.at + b.len()) - self.at;
        if start < end {
            self.out.write_bytes(&b[start..end]);
        }
        self.at += b.len();
        Ok(())
    }
}

#[panic_handler]
fn panic(info: &PanicInfo) -> ! {
    if PANICKING.swap(true, Ordering::Relaxed) {
        puts(b"panicked while reporting a panic\n");
        halt(PANIC_STATUS);
    }
    let mut out = Buffered::new();
    out.write_bytes(PREFIX);
    let mut loc = Measure {
        len: 0,
        peek: usize::MAX,
        peeked: 0,
    };
    if let Some(l) = info.location() {
        let _ = write!(out, "{}", l);
        let _ = write!(loc, "{}", l);
    }
    let mut all = Measure {
        len: 0,
        peek: PREFIX.len(),
        peeked: 0,
    };
    let _ = write!(all, "{}", info);
    // Where the message lies in the Display text, by its form.
    let (from, to) = if all.peeked == b'\'' && all.len >= PREFIX.len() + loc.len + 4 {
        (PREFIX.len() + 1, all.len - loc.len - 3)
    } else {
        (PREFIX.len() + loc.len + 2, all.len)
    };
    if from < to {
        out.write_bytes(b": ");
        let mut w = Window {
            out: &mut out,
            at: 0,
            from,
            to,
        };
        let _ = write!(w, "{}", info);
    }
    out.write_bytes(b"\n");
    out.flush();
    halt(PANIC_STATUS)
}
