#include "base/async.hpp"

#include <cstdio>

namespace tarnwell {

void report_escaped(const std::string& what, std::exception_ptr e) {
    std::string text = "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        text = ex.what();
    } catch (...) {
    }
    std::fprintf(stderr, "tarnwell: %s failed: %s\n", what.c_str(), text.c_str());
}

}  // namespace tarnwell
