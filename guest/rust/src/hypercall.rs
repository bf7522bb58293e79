//! The hypercalls the crate uses, as the kit's quib_guest.h issues them: a
//! 32-bit OUT of the argument record's address to the hypercall's port.
//! Guest memory is identity-mapped below 4 GiB, so a pointer to a record on
//! the stack is its guest physical address. Numbers and records are those
//! of the kit's quib_abi.h.

use core::arch::asm;

const PORT_BASE: u16 = 0x500;
const WALLTIME: u16 = 1;
const PUTS: u16 = 2;
const HALT: u16 = 10;

#[repr(C)]
pub(crate) struct PutsRecord {
    pub data: u64,
    pub len: usize,
}

#[repr(C)]
struct HaltRecord {
    cookie: u64,
    exit_status: i32,
}

#[repr(C)]
struct WalltimeRecord {
    nsecs: u64,
}

/// The monitor reads and writes the record during the OUT: no `nomem`, so
/// the compiler keeps the record's stores before it and its loads after.
fn hypercall<T>(nr: u16, record: &mut T) {
    let gpa = record as *mut T as usize as u32;
    unsafe {
        asm!("out dx, eax", in("dx") PORT_BASE + nr, in("eax") gpa, options(nostack, preserves_flags))
    };
}

pub(crate) fn puts_raw(data: *const u8, len: usize) {
    let mut r = PutsRecord {
        data: data as usize as u64,
        len,
    };
    hypercall(PUTS, &mut r);
}

/// Halts the guest at once with `status` as the monitor's exit status: no
/// exit handlers, no destructors (as the kit's `quib_halt`).
pub fn halt(status: i32) -> ! {
    let mut r = HaltRecord {
        cookie: 0,
        exit_status: status,
    };
    hypercall(HALT, &mut r);
    loop {
        unsafe { asm!("hlt", options(nomem, nostack)) };
    }
}

/// Wall-clock time in nanoseconds since the Unix epoch.
pub fn walltime() -> u64 {
    let mut r = WalltimeRecord { nsecs: 0 };
    hypercall(WALLTIME, &mut r);
    r.nsecs
}
