#pragma once
// Error values that daemon functions return; the text travels into the JSON
// answer's "error" member unchanged.

#include <expected>
#include <string>
#include <utility>

namespace vq {

enum class ErrorKind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    ConnectionAborted,
    AddrInUse,
    WouldBlock,
    TimedOut,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    Other,
};

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string text;

    Error() = default;
    Error(ErrorKind k, std::string t) : kind(k), text(std::move(t)) {}
    explicit Error(std::string t) : kind(ErrorKind::Other), text(std::move(t)) {}

    const std::string& what() const { return text; }
};

template <typename T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(ErrorKind kind, std::string text) {
    return std::unexpected(Error{kind, std::move(text)});
}
inline std::unexpected<Error> fail(std::string text) {
    return std::unexpected(Error{ErrorKind::Other, std::move(text)});
}

// Maps an errno value to a kind and the system's message ("Address already in use", ...).
Error error_from_errno(int err, const std::string& context = {});
ErrorKind kind_from_errno(int err);

}  // namespace vq
