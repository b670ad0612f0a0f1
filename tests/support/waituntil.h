// Waiting in a test for a state that no callback announces: the condition is
// polled until it holds or the time-out passes, and the caller fails the test
// on false.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// True once `condition` holds; false when it still does not after `timeout`
// (it is asked once more at the end).
inline bool WaitUntil(const std::function<bool()> &condition,
                      std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return condition();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace testsupport
