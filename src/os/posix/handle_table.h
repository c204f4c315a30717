// Handle values for backend objects. A Handle is a small number, as on Windows, looked up in
// a table rather than a pointer, so a closed, stale or foreign handle is refused (the call
// fails) instead of being dereferenced. Values are multiples of 4, never 0, never reused.
// Thread safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "os/types.h"

namespace os {

// The next unused handle value, shared by all tables.
Handle NextHandleValue();

template <typename T>
class HandleTable {
 public:
  Handle Insert(std::shared_ptr<T> object) {
    const Handle h = NextHandleValue();
    std::lock_guard<std::mutex> hold(mu_);
    objects_.emplace(reinterpret_cast<std::uintptr_t>(h), std::move(object));
    return h;
  }

  // Null for a handle this table does not hold.
  std::shared_ptr<T> Find(Handle h) const {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(h));
    return it == objects_.end() ? nullptr : it->second;
  }

  // Takes the object out; later lookups of h fail. Null if h was not held.
  std::shared_ptr<T> Remove(Handle h) {
    std::lock_guard<std::mutex> hold(mu_);
    auto it = objects_.find(reinterpret_cast<std::uintptr_t>(h));
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<T>> objects_;
};

}  // namespace os
