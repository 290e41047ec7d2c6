// A small result type: a value or an error, never an exception across module borders.
// (libstdc++ 12 has no std::expected.)
#pragma once

#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace common {

// Marks a value as an error, so that Expected<std::string>, whose value and error share a type,
// can still tell which one it is given.
template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<std::decay_t<E>> unexpected(E&& e) {
    return {std::forward<E>(e)};
}

// Chosen over the template for string literals, so the error owns its text instead of holding a
// pointer; `e` must not be null.
inline Unexpected<std::string> unexpected(const char* e) { return {std::string(e)}; }

template <class T, class E = std::string>
class Expected {
public:
    Expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
    Expected(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class G>
    Expected(Unexpected<G> u) : v_(std::in_place_index<1>, E(std::move(u.error))) {}

    bool has_value() const { return v_.index() == 0; }
    explicit operator bool() const { return has_value(); }

    // Throws std::bad_variant_access when an error is held, so check has_value() first; error()
    // does the same when a value is held.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    E& error() & { return std::get<1>(v_); }
    const E& error() const& { return std::get<1>(v_); }

    template <class U>
    T value_or(U&& fallback) const& {
        return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
    }

private:
    // Read by index, not by type, since T and E may be the same.
    std::variant<T, E> v_;
};

// Success has no value to store here, so a flag decides. A default-constructed one is a success,
// and its error() returns a default E instead of throwing.
template <class E>
class Expected<void, E> {
public:
    Expected() = default;
    template <class G>
    Expected(Unexpected<G> u) : error_(E(std::move(u.error))), ok_(false) {}

    bool has_value() const { return ok_; }
    explicit operator bool() const { return ok_; }
    void value() const {}
    const E& error() const { return error_; }

private:
    E error_{};
    bool ok_ = true;
};

using Status = Expected<void, std::string>;

}  // namespace common
