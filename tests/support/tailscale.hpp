// The tailnet program's stand-in (tests/fakes/tailscale.sh) in a folder of its own: <dir>/bin/tailscale,
// which answers from the files in <dir>/state and notes each call it takes there.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace tarnwell::testing {

class FakeTailscale {
public:
    FakeTailscale();

    // The stand-in's path, and one beside it where there is no program.
    std::filesystem::path program() const { return dir_ / "bin/tailscale"; }
    std::filesystem::path missing() const { return dir_ / "missing/tailscale"; }

    // A file of its state: what a command answers ("status.json", "serve.json", "after-serve.json" once
    // served), or that it fails with a text ("fail-<command>"), hangs ("hang-<command>") or warns ("warn").
    void put(const std::string& name, const std::string& text) const;
    void put_json(const std::string& name, const nlohmann::json& j) const { put(name, j.dump()); }
    void fail(const std::string& command, const std::string& text) const { put("fail-" + command, text); }
    std::string state(const std::string& name) const;

    // The calls other than the probes' two, in order.
    std::vector<std::string> commands() const;
    // How many times its status was asked for.
    int probes() const;

private:
    TempDir dir_;
};

}  // namespace tarnwell::testing
