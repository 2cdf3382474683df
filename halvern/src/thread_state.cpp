/*
 * Creates the level-draw state first, then the selection's scratch, on the calling thread.
 */
#include "halvern/src/thread_state.h"

#include "halvern/src/hnsw/construction.h"
#include "halvern/src/hnsw/level.h"

namespace halvern {

void prepare_thread_state() {
    prepare_level_draws();
    prepare_selection_scratch();
}

}  // namespace halvern
