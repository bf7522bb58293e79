//! The global allocator on the kit's heap. The kit's blocks are 16-byte
//! aligned; a larger alignment takes a block with `align` bytes to spare,
//! hands out its first aligned address past the start and keeps the block's
//! own address in the word below it, for `dealloc`. Only malloc, calloc,
//! realloc and free are called, so a unikernel that replaces them replaces
//! them for Rust too.

use core::alloc::{GlobalAlloc, Layout};
use core::ptr;

extern "C" {
    fn malloc(size: usize) -> *mut u8;
    fn calloc(count: usize, size: usize) -> *mut u8;
    fn realloc(p: *mut u8, size: usize) -> *mut u8;
    fn free(p: *mut u8);
}

const KIT_ALIGN: usize = 16;

struct KitHeap;

#[global_allocator]
static HEAP: KitHeap = KitHeap;

/// A block for an alignment above the kit's: the payload starts between 16
/// and `align` bytes into it (the block is 16-aligned, `align` a larger
/// power of two), so the word below the payload is the block's own.
unsafe fn alloc_over_aligned(layout: Layout, zeroed: bool) -> *mut u8 {
    let align = layout.align();
    // A layout's size, rounded up to its alignment, stays below isize::MAX.
    let total = layout.size() + align;
    let block = if zeroed {
        calloc(1, total)
    } else {
        malloc(total)
    };
    if block.is_null() {
        return block;
    }
    let payload = ((block as usize + align) & !(align - 1)) as *mut u8;
    (payload as *mut *mut u8).sub(1).write(block);
    payload
}

unsafe fn block_of(payload: *mut u8) -> *mut u8 {
    (payload as *mut *mut u8).sub(1).read()
}

unsafe impl GlobalAlloc for KitHeap {
    unsafe fn alloc(&self, layout: Layout) -> *mut u8 {
        if layout.align() <= KIT_ALIGN {
            malloc(layout.size())
        } else {
            alloc_over_aligned(layout, false)
        }
    }

    unsafe fn alloc_zeroed(&self, layout: Layout) -> *mut u8 {
        if layout.align() <= KIT_ALIGN {
            calloc(1, layout.size())
        } else {
            alloc_over_aligned(layout, true)
        }
    }

    unsafe fn dealloc(&self, p: *mut u8, layout: Layout) {
        if layout.align() <= KIT_ALIGN {
            free(p)
        } else {
            free(block_of(p))
        }
    }

    unsafe fn realloc(&self, p: *mut u8, layout: Layout, new_size: usize) -> *mut u8 {
        if layout.align() <= KIT_ALIGN {
            return realloc(p, new_size);
        }
        // The kit's realloc would lose the alignment: move by hand.
        let new_layout = Layout::from_size_align_unchecked(new_size, layout.align());
        let q = alloc_over_aligned(new_layout, false);
        if !q.is_null() {
            ptr::copy_nonoverlapping(p, q, core::cmp::min(layout.size(), new_size));
            free(block_of(p));
        }
        q
    }
}

/// What rustc 1.68 and later do by default: the panic handler reports it.
#[cfg(quib_alloc_error_handler)]
#[alloc_error_handler]
fn alloc_error(layout: Layout) -> ! {
    panic!("memory allocation of {} bytes failed", layout.size())
}
