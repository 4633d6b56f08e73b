#pragma once
// Managed state: shared objects placed by type at start-up and found by type
// later, present or absent.
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace qev::app::surface {

class Managed {
 public:
  // False (and nothing changes) when a value of that type is already there.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard lock(mutex_);
    return values_.emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::lock_guard lock(mutex_);
    const auto it = values_.find(std::type_index(typeid(T)));
    return it == values_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> values_;
};

}  // namespace qev::app::surface
