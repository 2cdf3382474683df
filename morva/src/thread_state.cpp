/*
 * Forwards thread state preparation to the index library beneath it.
 */
#include "morva/src/thread_state.h"

#include "halvern/src/thread_state.h"

namespace morva {

void prepare_thread_state() { halvern::prepare_thread_state(); }

}  // namespace morva
