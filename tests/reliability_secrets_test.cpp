// The secrets sweep after a full run: no value from any source is found in a log, a table, the database's
// files, a kept file's name, an API answer, a notice or the web app, however the step wrote it.
#include <gtest/gtest.h>

#include <cstdio>

#include "reliability/secrets_sweep.hpp"
#include "secrets/masker.hpp"

namespace tarnwell::testing {
namespace {

std::string listed(const std::vector<std::string>& found) {
    std::string out;
    for (const auto& f : found)
        out += "\n  " + f;
    return out;
}

TEST(SecretsSweep, NoSecretIsFoundAnywhereAfterAFullRun) {
    SecretsSweep s;
    ASSERT_TRUE(s.run_and_sweep()) << listed(s.found);
    EXPECT_TRUE(s.found.empty()) << "secrets found:" << listed(s.found);

    // The sweep proves something only if the steps had the values to print: each printed one is masked.
    const std::string mask(secrets::Masker::kMask);
    auto build = s.job(s.run_id(), "build");
    EXPECT_EQ(build.state, store::JobState::success) << build.problem;
    const auto log = read_file(s.e().log_path(s.run_id(), build.id));
    EXPECT_NE(log.find("file " + mask + " ref " + mask + " vault " + mask + " plain " + SecretsSweep::kPlainValue),
              std::string::npos)
        << read_file(s.e().log_path(s.run_id(), build.id)).substr(0, 400);
    // The file named after a secret was left out, told with the value masked; its neighbour was kept.
    EXPECT_NE(log.find("\tw\tartifacts: out/" + mask + ".txt is not kept: its path holds a secret value\n"),
              std::string::npos);
    std::vector<std::string> kept;
    for (const auto& a : s.store().artifacts(s.run_id()))
        kept.push_back(a.path);
    EXPECT_EQ(kept, std::vector<std::string>{"out/plain.txt"});
    for (const auto& part : s.skipped)
        std::printf("not swept: %s\n", part.c_str());
    auto sign = s.job(s.run_id(), "sign");
    EXPECT_EQ(sign.state, store::JobState::failed);
    EXPECT_EQ(sign.problem, "could not sign with " + mask);
    EXPECT_EQ(sign.summary, "signing with " + mask);
}

}  // namespace
}  // namespace tarnwell::testing
