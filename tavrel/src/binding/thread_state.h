// What a thread needs before the module can run on it. The first C++ exception thrown on a thread sets
// up the exception machinery's per-thread state, and the first use of a thread-local value allocates
// the thread's copy of this module's thread-local data; neither can fail softly: when memory is short
// at that moment the C library ends the process. Both are met at the thread's first entry into the
// module (the importing thread's at module exec), while memory is still there, so that a job that
// later exhausts memory raises MemoryError.
#pragma once

namespace tavrel {

// Prepares the calling thread once; cheap afterwards. A failed preparation (memory short already) is
// tried again at the next entry.
void prepare_thread() noexcept;

}  // namespace tavrel
