// The library's per-thread state is that of the index beneath it (label propagation draws from the same
// generator); see halvern/src/thread_state.h for why a caller creates it ahead of time.
#pragma once

namespace morva {

// Creates the calling thread's state now; later calls find it ready. Throws as
// halvern::prepare_thread_state() does.
void prepare_thread_state();

}  // namespace morva
