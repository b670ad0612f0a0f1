// Device-change broadcasts for programs (see broadcaster.h).
#include "broadcaster.h"

#include <algorithm>

namespace simmachine {

// thread_ starts in the initializer list, so Run may already be waiting on wake_ before the
// observer below exists. Events from before registration are never seen.
DeviceBroadcaster::DeviceBroadcaster(DeviceTree &tree) : tree_(tree), thread_([this] { Run(); })
{
    // A null class filter takes interfaces of every class. The callback runs on the tree's
    // delivering thread and only queues work; it never calls a program itself.
    observer_ = tree_.AddInterfaceObserver(nullptr, [this](const InterfaceNotification &n) {
        winplat::DeviceChange change;
        // Any event other than Arrival is reported as RemoveComplete.
        change.kind = n.event == InterfaceEvent::Arrival ? winplat::DeviceChange::Kind::Arrival
                                                         : winplat::DeviceChange::Kind::RemoveComplete;
        change.interfaceClass = n.classGuid;
        change.path = n.path;
        std::lock_guard<std::mutex> lock(mu_);
        // One queued copy goes to each subscriber present at this moment, so a later Subscribe
        // receives none of this event.
        for (const auto &[id, callback] : subscribers_) {
            queue_.push_back({id, change});
        }
        wake_.notify_all();
    });
}

DeviceBroadcaster::~DeviceBroadcaster()
{
    // The observer is removed before stop_ is set, so no new events can be queued once the thread
    // is told to stop.
    tree_.RemoveInterfaceObserver(observer_);
    {
        std::lock_guard<std::mutex> lock(mu_);
        stop_ = true;
        queue_.clear();
        subscribers_.clear();
    }
    wake_.notify_all();
    thread_.join();
}

uint64_t DeviceBroadcaster::Subscribe(Callback callback)
{
    std::lock_guard<std::mutex> lock(mu_);
    const uint64_t id = next_++;
    subscribers_[id] = std::make_shared<Callback>(std::move(callback));
    return id;
}

void DeviceBroadcaster::Unsubscribe(uint64_t id)
{
    std::unique_lock<std::mutex> lock(mu_);
    if (subscribers_.erase(id) == 0) {
        return;
    }
    std::erase_if(queue_, [id](const Event &e) { return e.subscriber == id; });
    // On the broadcaster's own thread this wait would never end, because running_ is cleared only
    // after the callback returns.
    if (std::this_thread::get_id() != thread_.get_id()) {
        idle_.wait(lock, [&] { return running_ != id; });
    }
}

void DeviceBroadcaster::Run()
{
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
        wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) {
            return;
        }
        Event e = std::move(queue_.front());
        queue_.pop_front();
        auto it = subscribers_.find(e.subscriber);
        if (it == subscribers_.end()) {
            continue;
        }
        // The shared_ptr copy keeps the callback alive while it runs unlocked, even if Unsubscribe
        // erases it from subscribers_ in the meantime.
        std::shared_ptr<Callback> callback = it->second;
        running_ = e.subscriber;
        lock.unlock();
        (*callback)(e.change);
        // Dropping the reference before relocking lets a callback removed by Unsubscribe be
        // destroyed without mu_ held.
        callback.reset();
        lock.lock();
        running_ = 0;
        idle_.notify_all();
    }
}

}  // namespace simmachine
