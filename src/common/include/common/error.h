#pragma once

#include <string>
#include <utility>

namespace common {

// The management-side programs hand failures back as values: an empty Error
// means success, a set one carries the text the caller logs or prints.
class [[nodiscard]] Error {
public:
    Error() = default;
    explicit Error(std::string message) : message_(std::move(message)), set_(true) {}

    explicit operator bool() const { return set_; }
    const std::string& message() const { return message_; }

private:
    std::string message_;
    bool set_ = false;
};

// A value or the error that kept it from being made.
template <typename T>
struct Result {
    Result() = default;
    Result(T made) : value(std::move(made)) {}
    Result(T made, Error failure) : value(std::move(made)), error(std::move(failure)) {}

    T value{};
    Error error;
};

// "open <path>: <cause>" for a failed system call on a path, from errno.
Error SystemError(const std::string& operation, const std::string& path, int error_number);

} // namespace common
