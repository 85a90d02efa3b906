// Errors are values: an Error is a chain of context messages, outermost first.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tarnwell {

class Error {
public:
    Error() = default;
    explicit Error(std::string message) { chain_.push_back(std::move(message)); }

    // An operating-system error as the system words it: "No such file or directory (os error 2)".
    static Error os(int errno_value);
    static Error os(const std::error_code& ec);

    // Adds an outer layer of context. Each layer is added once, at the boundary that knows it.
    Error& context(std::string message) & {
        chain_.insert(chain_.begin(), std::move(message));
        return *this;
    }
    Error&& context(std::string message) && { return std::move(context(std::move(message))); }

    // The text shown to users: every layer, outermost first, joined by ": ".
    std::string text() const;
    // The outermost message alone.
    const std::string& message() const;
    // The innermost cause alone.
    const std::string& root() const;
    const std::vector<std::string>& chain() const { return chain_; }

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::vector<std::string> chain_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }
inline std::unexpected<Error> fail_os(int errno_value) { return std::unexpected(Error::os(errno_value)); }

// Adds context to a failed result and passes a good one through.
template <class T>
std::expected<T, Error> with_context(std::expected<T, Error> r, std::string message) {
    if (!r) r.error().context(std::move(message));
    return r;
}

}  // namespace tarnwell
