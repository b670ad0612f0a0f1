// Waiting for a moment by spinning before sleeping. For a thread whose next
// piece of work usually comes within microseconds (an answer, a hand-off),
// a sleep and a wake-up cost more than the wait; spinning only briefly keeps
// a thread that waits longer from costing anything after.
#pragma once

#include <chrono>

namespace spinwait {

// Tells the processor that this thread spins.
inline void Relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Spins until `done()` is true (true) or `limit` has passed (false).
template <class Done>
bool Until(Done &&done, std::chrono::nanoseconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    for (unsigned i = 1;; ++i) {
        if (done()) {
            return true;
        }
        Relax();
        // The clock is read now and then: a read costs more than a pause.
        if ((i & 15) == 0 && std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
}

}  // namespace spinwait
