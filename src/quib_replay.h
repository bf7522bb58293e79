/*
 * The replay module's position in its log (quib_module_replay.cc), for the
 * debugger's checkpoints: a checkpoint notes the position with the VM's
 * state, and restoring the checkpoint puts the log back there, so the
 * hypercalls run again from it get the same answers.
 */
#ifndef QUIB_REPLAY_H
#define QUIB_REPLAY_H

#include <cstdint>

/* Whether this run is answered from a log (--replay=FILE). */
bool quib_replay_active(void);

/*
 * The index of the next hypercall the log answers, counted from 0 at the
 * guest's first instruction; 0 when no replay runs.
 */
uint64_t quib_replay_position(void);

/*
 * Puts the log back to a position quib_replay_position returned earlier in
 * this run. Console output already written is not written again when the
 * guest's puts run a second time. A position past the log's end is a
 * programming error.
 */
void quib_replay_seek(uint64_t position);

#endif /* QUIB_REPLAY_H */
