// The secrets sweep's figure: how many secret values a full run leaves anywhere they can be read.
#include <cstdio>

#include "reliability/secrets_sweep.hpp"

int main() {
    tarnwell::testing::SecretsSweep s;
    const bool swept = s.run_and_sweep();
    // -1: the run did not end, so nothing could be swept.
    if (swept)
        std::printf("secrets_found=%zu\n", s.found.size());
    else
        std::printf("secrets_found=-1\n");
    for (const auto& f : s.found)
        std::fprintf(stderr, "secrets sweep: %s\n", f.c_str());
    for (const auto& part : s.skipped)
        std::fprintf(stderr, "secrets sweep: not swept: %s\n", part.c_str());
    return 0;
}
