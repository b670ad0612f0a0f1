// A thread of a test whose join has a time-out: a thread still running when
// the time is up fails the test and ends the test program, so a call that
// never returns shows as a failure instead of a suite that hangs.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace testsupport {

class TestThread {
public:
    static constexpr std::chrono::milliseconds kJoinTimeout{30000};

    TestThread() = default;
    explicit TestThread(std::function<void()> body) : m_state(std::make_shared<State>())
    {
        m_thread = std::thread([state = m_state, body = std::move(body)] {
            body();
            std::lock_guard<std::mutex> g(state->mu);
            state->done = true;
            state->cv.notify_all();
        });
    }
    TestThread(TestThread &&) = default;
    TestThread &operator=(TestThread &&other) noexcept
    {
        if (this != &other) {
            Join();
            m_thread = std::move(other.m_thread);
            m_state = std::move(other.m_state);
        }
        return *this;
    }
    ~TestThread() { Join(); }

    // Whether the body has returned.
    bool Done() const
    {
        if (!m_state) {
            return true;
        }
        std::lock_guard<std::mutex> g(m_state->mu);
        return m_state->done;
    }

    // Waits until the body has returned; false when `timeout` passed first.
    bool WaitDone(std::chrono::milliseconds timeout) const
    {
        if (!m_state) {
            return true;
        }
        std::unique_lock<std::mutex> lock(m_state->mu);
        return m_state->cv.wait_for(lock, timeout, [this] { return m_state->done; });
    }

    void Join(std::chrono::milliseconds timeout = kJoinTimeout)
    {
        if (!m_thread.joinable()) {
            return;
        }
        if (!WaitDone(timeout)) {
            ADD_FAILURE() << "a test thread is still running " << timeout.count() << " ms after it was joined";
            std::fprintf(stderr, "a test thread never ended; ending the test program\n");
            std::fflush(stderr);
            std::abort();
        }
        m_thread.join();
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    std::thread m_thread;
    std::shared_ptr<State> m_state;
};

// The result of a std::async call, waited for with a time-out: a call still
// running when the time is up fails the test and ends the test program (its
// thread cannot be joined, and the future's destructor would wait forever).
template <class T>
T Await(std::future<T> &future, std::chrono::milliseconds timeout = TestThread::kJoinTimeout)
{
    if (future.wait_for(timeout) != std::future_status::ready) {
        ADD_FAILURE() << "an asynchronous call is still running " << timeout.count() << " ms after it was awaited";
        std::fprintf(stderr, "an asynchronous call never ended; ending the test program\n");
        std::fflush(stderr);
        std::abort();
    }
    return future.get();
}

}  // namespace testsupport
