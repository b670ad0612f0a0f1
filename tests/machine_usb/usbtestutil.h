// Shared pieces of the USB adapter tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "machine/usbadapter.h"

namespace usbtest {

using namespace std::chrono_literals;
inline constexpr auto kTimeout = 10s;

// Builds an adapter whose trace lines go to its TraceLog only, so expected
// faults do not clutter the test output.
inline std::unique_ptr<simmachine::SimUsbAdapter> MakeAdapter(simmachine::AdapterDescription d)
{
    auto adapter = std::make_unique<simmachine::SimUsbAdapter>(std::move(d));
    adapter->SetTraceSink({});
    return adapter;
}

// Collects the completions of one transfer: results and the thread each ran on.
class Outcome {
public:
    simmachine::TransferCompletion Callback()
    {
        return [this](const simmachine::TransferResult &result) {
            std::lock_guard lock(m_lock);
            m_results.push_back(result);
            m_threads.push_back(std::this_thread::get_id());
            m_done.notify_all();
        };
    }

    // Waits for the first completion and returns it.
    simmachine::TransferResult Wait()
    {
        std::unique_lock lock(m_lock);
        if (!m_done.wait_for(lock, kTimeout, [this] { return !m_results.empty(); })) {
            ADD_FAILURE() << "transfer did not complete in time";
            return {};
        }
        return m_results.front();
    }

    size_t Count() const
    {
        std::lock_guard lock(m_lock);
        return m_results.size();
    }

    std::thread::id Thread() const
    {
        std::lock_guard lock(m_lock);
        return m_threads.empty() ? std::thread::id{} : m_threads.front();
    }

private:
    mutable std::mutex m_lock;
    std::condition_variable m_done;
    std::vector<simmachine::TransferResult> m_results;
    std::vector<std::thread::id> m_threads;
};

inline std::vector<uint8_t> Pattern(size_t length, uint8_t seed)
{
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    return bytes;
}

}  // namespace usbtest
