//! A Rust unikernel: a no_std static library whose `quib_main` the kit's
//! start-up code calls. The kit's crate gives it the heap, `println!` and a
//! panic handler.
#![no_std]

extern crate alloc;

use alloc::collections::BTreeMap;
use alloc::string::String;
use alloc::vec::Vec;
use dravo_quib::{println, BootInfo};

#[no_mangle]
pub extern "C" fn quib_main(boot: &BootInfo, _cmdline: *const u8) -> i32 {
    let line = dravo_quib::cmdline();
    println!(
        "hello from Rust: {} MiB, command line \"{}\"",
        boot.mem_size >> 20,
        line
    );

    let squares: Vec<u64> = (0..16).map(|i| i * i).collect();
    // Formatting a u128 runs the part of core that the prebuilt library has in SSE.
    println!(
        "sum of squares below {}: {}, mem << 70 = {}",
        squares.len(),
        squares.iter().sum::<u64>(),
        (boot.mem_size as u128) << 70
    );

    // The words of the command line by length.
    let mut by_len: BTreeMap<usize, Vec<String>> = BTreeMap::new();
    for w in line.split_whitespace() {
        by_len.entry(w.len()).or_default().push(String::from(w));
    }
    for (len, words) in &by_len {
        println!("{} letters: {}", len, words.join(", "));
    }
    0
}
