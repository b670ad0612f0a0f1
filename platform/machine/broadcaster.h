// Device-change broadcasts for programs: every arrival and removal of an
// enabled device interface, of any class, as WM_DEVICECHANGE reports it.
//
// The device tree reports events on the thread that caused them, often in
// the middle of a PnP operation; programs get them later, on this object's
// own thread, with no machine lock held, one at a time and in the order they
// happened. A subscriber sees the events that happen after Subscribe returns.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "devicetree.h"
#include "win32/programapi.h"

namespace simmachine {

class DeviceBroadcaster {
public:
    using Callback = std::function<void(const winplat::DeviceChange &)>;

    explicit DeviceBroadcaster(DeviceTree &tree);
    // Stops watching the tree and ends the thread; events still queued are
    // dropped.
    ~DeviceBroadcaster();
    DeviceBroadcaster(const DeviceBroadcaster &) = delete;
    DeviceBroadcaster &operator=(const DeviceBroadcaster &) = delete;

    // Never 0.
    uint64_t Subscribe(Callback callback);
    // After it returns the callback never runs again. It waits for a run in
    // progress on the broadcaster's thread, unless called from that run.
    // Unknown ids are ignored.
    void Unsubscribe(uint64_t id);

private:
    struct Event {
        uint64_t subscriber = 0;
        winplat::DeviceChange change;
    };

    void Run();

    DeviceTree &tree_;
    std::mutex mu_;
    std::condition_variable wake_;  // queue_ or stop_ changed
    std::condition_variable idle_;  // running_ changed
    std::map<uint64_t, std::shared_ptr<Callback>> subscribers_;  // guarded by mu_
    std::deque<Event> queue_;                                    // guarded by mu_
    uint64_t next_ = 1;                                          // guarded by mu_
    uint64_t running_ = 0;                                       // guarded by mu_: subscriber being called
    bool stop_ = false;                                          // guarded by mu_
    DeviceTree::ObserverId observer_ = 0;
    std::thread thread_;  // last: starts after the members above exist
};

}  // namespace simmachine
