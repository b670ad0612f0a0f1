// Handle values for objects the Win32 stand-in gives to callers. Each kind of
// object has its own table and its own range of values, so a handle of one
// kind passed where another is expected is simply not found. Values are
// never reused, so a closed handle stays invalid.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace winplat {

template <class T>
class HandleTable {
public:
    // `tag` (1..0xFFFF) sets the range: tag << 32 upwards, in steps of 4.
    explicit HandleTable(std::uintptr_t tag) : base_(tag << 32) {}

    HANDLE Add(std::shared_ptr<T> object)
    {
        std::lock_guard<std::mutex> lock(mu_);
        const std::uintptr_t value = base_ + (++counter_ << 2);
        objects_.emplace(value, std::move(object));
        return reinterpret_cast<HANDLE>(value);
    }

    std::shared_ptr<T> Find(HANDLE handle) const
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        return it == objects_.end() ? nullptr : it->second;
    }

    // Takes the object out; null when the handle is not (or no longer) valid.
    std::shared_ptr<T> Remove(HANDLE handle)
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = objects_.find(reinterpret_cast<std::uintptr_t>(handle));
        if (it == objects_.end()) {
            return nullptr;
        }
        std::shared_ptr<T> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

private:
    const std::uintptr_t base_;
    mutable std::mutex mu_;
    std::uintptr_t counter_ = 0;                        // guarded by mu_
    std::map<std::uintptr_t, std::shared_ptr<T>> objects_;  // guarded by mu_
};

}  // namespace winplat
