#include "halvern/src/random.h"

#include <pthread.h>

#include <optional>
#include <random>

namespace halvern::random {

namespace {

std::uint64_t splitmix64(std::uint64_t& x) {
    std::uint64_t z = (x += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
}

std::uint64_t os_seed() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
}

thread_local std::optional<Generator> tls_generator;

// A forked child starts with a copy of its parent's state; without a fresh seed every child would draw
// the parent's next values. The handler runs in the child's only thread, the one that forked.
void forget_generator_in_child() { tls_generator.reset(); }

void reseed_children_after_fork() {
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, &forget_generator_in_child);
        return true;
    }();
    (void)registered;
}

}  // namespace

Generator::Generator(std::uint64_t seed) {
    for (auto& word : state_) word = splitmix64(seed);
}

Generator& thread_generator() {
    if (!tls_generator) {
        reseed_children_after_fork();
        tls_generator.emplace(os_seed());
    }
    return *tls_generator;
}

namespace detail {
void seed_thread_generator(std::uint64_t seed) {
    reseed_children_after_fork();
    tls_generator.emplace(seed);
}
}  // namespace detail

}  // namespace halvern::random
