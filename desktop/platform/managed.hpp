#pragma once

#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

// The managed states of the application: one shared object per type, registered once at start
// and handed to whoever asks for that type for the life of the process.
//
//   states.manage(std::make_shared<Updates>());   // true; a second Updates is refused (false)
//   auto u = states.get<Updates>();               // null when none is registered
namespace jyr_transfer_lib::platform {

class ManagedStates {
 public:
  // Registers `value` for its type; false (and `value` dropped) when that type is registered.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lk(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value))).second;
  }

  // The registered object of that type, or null.
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lk(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

}  // namespace jyr_transfer_lib::platform
