#pragma once
// One error vocabulary: a fallible operation returns its value or an Error,
// the text the owning thread logs together with the kind of failure that
// decides how it is logged.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace quib {

// Why an operation failed. Resets, broken pipes and early ends are a peer's
// ordinary ways of leaving a connection and are logged only in debug; a
// connection that found the process out of descriptors is logged at a
// bounded rate; everything else is Other.
enum class ErrorKind { Other, ConnectionReset, BrokenPipe, UnexpectedEof, OutOfDescriptors };

struct Error {
    ErrorKind kind = ErrorKind::Other;
    std::string text;

    Error() = default;
    // A bare text is an error of kind Other.
    Error(std::string message, ErrorKind error_kind = ErrorKind::Other)
        : kind(error_kind), text(std::move(message)) {}
    Error(const char* message) : text(message) {}

    friend bool operator==(const Error& error, std::string_view text) { return error.text == text; }
    friend std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.text; }
};

template <typename T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error error) { return std::unexpected(std::move(error)); }

// The one rendering of an operating-system error: "{message} (os error {n})".
std::string os_error_text(int err);
// The same text with the kind the error number stands for.
Error os_error(int err);

}  // namespace quib
