//! Before rustc 1.68 a `no_std` program with `alloc` needs an
//! `#[alloc_error_handler]` of its own, which that rustc accepts only from a
//! crate allowed unstable features: this crate, when the build sets
//! RUSTC_BOOTSTRAP=dravo_quib (the kit's quib_add_rust_guest does). Later
//! rustc has a default handler, which panics as this crate's does.

use std::env;
use std::process::Command;

fn rustc_minor() -> Option<u32> {
    let rustc = env::var_os("RUSTC").unwrap_or_else(|| "rustc".into());
    let out = Command::new(rustc).arg("--version").output().ok()?;
    let text = String::from_utf8(out.stdout).ok()?;
    // "rustc 1.63.0 (...)"
    let version = text.split_whitespace().nth(1)?;
    let mut fields = version.split('.');
    if fields.next()? != "1" {
        return None;
    }
    fields.next()?.parse().ok()
}

fn main() {
    println!("cargo:rerun-if-changed=build.rs");
    println!("cargo:rerun-if-env-changed=RUSTC_BOOTSTRAP");
    if rustc_minor().map_or(false, |minor| minor < 68) {
        let allowed = env::var("RUSTC_BOOTSTRAP").map_or(false, |v| {
            v == "1" || v.split(',').any(|c| c == "dravo_quib")
        });
        if !allowed {
            eprintln!("dravo-quib: rustc before 1.68 needs RUSTC_BOOTSTRAP=dravo_quib in the environment, \
                       for the crate's alloc error handler");
            std::process::exit(1);
        }
        println!("cargo:rustc-cfg=quib_alloc_error_handler");
    }
}
