// One line of text per report, so tests compare what a job reported with plain strings.
#pragma once

#include <string>

#include "runner/report.hpp"

namespace tarnwell::testing {

inline std::string describe(const runner::Report& r) {
    using Kind = runner::Report::Kind;
    switch (r.kind) {
        case Kind::log:
            return r.log_kind + ":" + r.text;
        case Kind::step:
            return "step " + std::to_string(r.index) + ":" + r.text;
        case Kind::summary:
            return "summary:" + r.text;
        case Kind::problem:
            return "problem:" + r.text;
        case Kind::label:
            return "label:" + r.text;
        case Kind::warning:
            return "warning";
    }
    return "?";
}

}  // namespace tarnwell::testing
