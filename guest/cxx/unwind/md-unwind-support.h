/* No signal frames in a guest: nothing to add to the unwinder's own rules. */
