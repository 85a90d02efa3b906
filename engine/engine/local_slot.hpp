// This machine's job: the one slot it runs in, and the cancel tokens of the jobs started here.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/locks.hpp"
#include "engine/presence.hpp"

namespace tarnwell::engine {

// The job this machine runs, if any. (Lock order: the top of engine.hpp.)
class LocalSlot {
public:
    std::optional<std::int64_t> get() const;
    void set(std::optional<std::int64_t> job_id);
    // Empties the slot only while it still holds this job.
    void clear_if(std::int64_t job_id);

private:
    mutable Mutex mu_;
    std::optional<std::int64_t> job_id_ TW_GUARDED_BY(mu_);
};

// The cancel tokens of jobs started here. A cancel for a running job without a token goes to the agent
// cancel set, which is why these tokens hold the presence (lock order: the top of engine.hpp).
class CancelTokens {
public:
    // The presence must outlive the tokens.
    explicit CancelTokens(AgentPresence& presence) : presence_(&presence) {}
    CancelTokens(const CancelTokens&) = delete;
    CancelTokens& operator=(const CancelTokens&) = delete;

    // A fresh token for the job, replacing any earlier one; set when the agent cancel set held the job
    // (which it leaves).
    std::shared_ptr<std::atomic<bool>> make(std::int64_t job_id);
    void drop(std::int64_t job_id);
    // Sets the job's token when it has one, else puts the job in the agent cancel set.
    void cancel(std::int64_t job_id);
    // For a job made a token but then moved by someone else: the token dropped, and a cancel it caught
    // handed to the agent cancel set, as one step against a concurrent cancel.
    void hand_to_agents(std::int64_t job_id, const std::atomic<bool>& token);

private:
    AgentPresence* presence_;
    Mutex mu_;
    std::map<std::int64_t, std::shared_ptr<std::atomic<bool>>> tokens_ TW_GUARDED_BY(mu_);
};

}  // namespace tarnwell::engine
