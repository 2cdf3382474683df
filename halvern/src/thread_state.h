// The index's per-thread state (the random generator, the level-draw queue, the selection's working
// lists) is created on a thread's first use. Creating it takes memory, and a thread-local value whose
// clean-up cannot be registered for lack of memory ends the process, so a caller that may run short
// of memory later creates it ahead of time.
#pragma once

namespace halvern {

// Creates the calling thread's state now; later calls find it ready. Throws std::bad_alloc when memory
// is short already, and whatever std::random_device throws when the system cannot seed the generator.
void prepare_thread_state();

}  // namespace halvern
