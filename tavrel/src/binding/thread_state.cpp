#include "tavrel/src/binding/thread_state.h"

#include "morva/src/thread_state.h"

namespace tavrel {

namespace {

// Reading it is the thread's first use of this module's thread-local data.
thread_local bool thread_prepared = false;

struct FirstThrow {};

}  // namespace

void prepare_thread() noexcept {
    if (thread_prepared) return;
    try {
        try {
            throw FirstThrow{};
        } catch (const FirstThrow&) {
        }
        morva::prepare_thread_state();
        thread_prepared = true;
    } catch (...) {
    }
}

}  // namespace tavrel
