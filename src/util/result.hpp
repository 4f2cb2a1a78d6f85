/*
 * Result<T> holds either a value (variant index 0) or an Error (index 1). Both constructors are
 * implicit, so a function can return its value or make_error(...) directly. Result<void> holds
 * only an Error and a flag.
 */
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace quorvex::util {

// The failure side of every operation that can fail in an expected way:
// a printable description, handed up to whoever decides what it means.
struct Error {
    std::string message;
};

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool has_value() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return has_value(); }

    // std::get throws std::bad_variant_access when the result holds an Error, so test has_value()
    // or the bool conversion first.
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    // On an rvalue the value is moved out of the variant.
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const Error& error() const& { return std::get<1>(v_); }
    Error&& error() && { return std::get<1>(std::move(v_)); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    // Only this constructor sets `failed_`; a default-constructed Result<void> is a success with
    // an empty message.
    Result(Error error) : error_(std::move(error)), failed_(true) {}

    bool has_value() const noexcept { return !failed_; }
    explicit operator bool() const noexcept { return !failed_; }
    const Error& error() const& { return error_; }

private:
    Error error_;
    bool failed_ = false;
};

inline Error make_error(std::string message) { return Error{std::move(message)}; }

}  // namespace quorvex::util
