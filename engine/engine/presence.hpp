// What the engine knows of its agents between requests: when each was last seen, and the jobs an agent is
// to stop. Nothing here is stored; a restart forgets both, and agents come back with their next request.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/locks.hpp"
#include "store/store.hpp"

namespace tarnwell::engine {

// One agent (a token of scope agent) as the engine sees it.
struct AgentInfo {
    std::int64_t token_id = 0;
    std::string name;
    std::vector<std::string> labels;
    bool online = false;
    std::optional<std::int64_t> last_seen;  // Unix ms
    std::optional<std::int64_t> job_id;
    friend bool operator==(const AgentInfo&, const AgentInfo&) = default;
};
nlohmann::json to_json(const AgentInfo& a);

// The sightings and the cancel set each have a mutex; where they stand in the lock order is written at the top
// of engine.hpp.
class AgentPresence {
public:
    // Online while the last sighting is less than this old.
    static constexpr std::chrono::seconds kWindow{90};

    // Both must outlive the presence.
    AgentPresence(store::Store& store, const Clock& clock) : store_(&store), clock_(&clock) {}
    AgentPresence(const AgentPresence&) = delete;
    AgentPresence& operator=(const AgentPresence&) = delete;

    // Records a sighting of the token now; true when the agent was unknown or offline until now.
    bool seen(const store::Token& token);
    // Every agent token with its presence and its running job (the oldest run's first, by position).
    std::vector<AgentInfo> agents();
    // The online agents' labels, without the running jobs' scan.
    std::vector<std::vector<std::string>> online_labels();
    // The running jobs no online agent can own, as (job id, executor name). "local" and an empty executor
    // (a claim that has moved the job but not yet named its agent) are never lost.
    // Judged over `active`, the active runs' jobs as the caller read them.
    std::vector<std::pair<std::int64_t, std::string>> lost_jobs(std::span<const store::Job> active);

    bool should_cancel(std::int64_t job_id) const;
    void cancel(std::int64_t job_id);
    void forget_cancel(std::int64_t job_id);
    // Removes the job from the cancel set; answers whether it was there.
    bool take_cancel(std::int64_t job_id);

private:
    struct Sighting {
        Clock::Instant at;
        std::int64_t wall_ms = 0;
    };
    bool fresh(const Sighting& s) const;
    // The one walk over the agent tokens with their sightings.
    template <typename F>
    void each_agent_locked(F&& f) TW_REQUIRES(sightings_mu_);

    store::Store* store_;
    const Clock* clock_;

    Mutex sightings_mu_;
    std::map<std::int64_t, Sighting> sightings_ TW_GUARDED_BY(sightings_mu_);

    mutable Mutex cancel_mu_;
    std::set<std::int64_t> cancel_ TW_GUARDED_BY(cancel_mu_);
};

}  // namespace tarnwell::engine
