// Managed state: one shared object per type, registered with the shell for the life of the process.
// Any thread may read it; registration happens during start-up and the set-up step.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>

namespace shell {

class State {
public:
    // Registers `value` as the state of type T. Returns false (and keeps the first) when T is already managed.
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(mutex_);
        return entries_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }

    // The state of type T, or null when none is registered.
    template <class T>
    std::shared_ptr<T> try_get() const {
        std::lock_guard lock(mutex_);
        auto it = entries_.find(std::type_index(typeid(T)));
        if (it == entries_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> entries_;
};

}  // namespace shell
