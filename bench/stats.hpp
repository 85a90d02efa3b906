// The benchmarks' summaries of repeated measurements.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tarnwell::bench {

// The middle value (the upper one of an even count); -1 for no values, which the figures print as a failure.
inline double median(std::vector<double> v) {
    if (v.empty()) return -1;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The value at fraction `q` (0 ..= 1) of the sorted values, to the nearest rank; 0 for no values.
inline double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5))];
}

}  // namespace tarnwell::bench
