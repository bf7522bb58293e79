/* In place of the configuration gcc's own build writes for libgcc: the
 * target's share of gcc's headers, nothing of the compiler's. */
#define USED_FOR_TARGET 1
