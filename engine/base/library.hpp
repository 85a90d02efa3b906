// Shared libraries opened at their first use rather than at start: a process that never needs one never maps
// it, nor what it pulls in. libcurl alone brings about 4 MiB of resident pages with its TLS, LDAP, Kerberos
// and SSH libraries, and an idle engine makes no request.
#pragma once

#include <string>

#include "base/error.hpp"

namespace tarnwell {

// A library opened by its versioned name ("libcurl.so.4") and never closed, so what is taken from it stays
// valid for the life of the process. Opening the same name again answers the same library.
class Library {
public:
    // On failure, the loader's own text: "libx.so.1: cannot open shared object file: No such file or directory".
    static Result<Library> open(const std::string& soname);

    // The function `name`, or the loader's text ("libc.so.6: undefined symbol: x").
    template <class F>
    Result<F*> function(const char* name) const {
        auto address = symbol(name);
        if (!address) return std::unexpected(std::move(address.error()));
        return reinterpret_cast<F*>(*address);
    }

private:
    explicit Library(void* handle) : handle_(handle) {}
    Result<void*> symbol(const char* name) const;

    void* handle_;
};

}  // namespace tarnwell
