/*
 * Tells which agents are online from when each token was last sighted, and keeps the set of jobs
 * whose cancel still has to reach whoever runs them. A call to seen stamps a token; the agent
 * list, the online labels and the lost jobs then walk the store's agent tokens against those
 * stamps. Sightings and cancels have a mutex each, and no method here takes both.
 */
#include "engine/presence.hpp"

#include "engine/tokens.hpp"

namespace tarnwell::engine {

bool AgentPresence::fresh(const Sighting& s) const {
    // Online while the sighting is less than 90 whole seconds old.
    return clock_->now() - s.at < kWindow;
}

// The caller holds sightings_mu_ throughout, since f gets a pointer into sightings_. That pointer
// is null for a token without a sighting, which counts as offline.
template <typename F>
void AgentPresence::each_agent_locked(F&& f) {
    for (const auto& token : store_->tokens()) {
        if (token.scope != "agent") continue;
        auto it = sightings_.find(token.id);
        const Sighting* s = it == sightings_.end() ? nullptr : &it->second;
        f(token, s, s != nullptr && fresh(*s));
    }
}

// Answers true when the agent was not online until now: a first sighting, or one after a gap. With
// stamps at 0 s, 60 s and 150 s the answers are true, false and true, as a gap of exactly 90 s is
// already too long.
bool AgentPresence::seen(const store::Token& token) {
    MutexLock lock(sightings_mu_);
    Sighting now{clock_->now(), clock_->wall_ms()};
    auto it = sightings_.find(token.id);
    if (it == sightings_.end()) {
        sightings_.emplace(token.id, now);
        return true;
    }
    // Judged before the stamp is overwritten, or the agent would always look fresh.
    const bool back = !fresh(it->second);
    it->second = now;
    return back;
}

std::vector<AgentInfo> AgentPresence::agents() {
    MutexLock lock(sightings_mu_);
    // Running jobs in the order the rule needs: runs oldest first, jobs by position.
    std::vector<store::Job> running;
    store::RunFilter filter;
    filter.active = true;
    filter.limit = 500;
    for (const auto& run : store_->runs(filter)) {
        for (auto& job : store_->jobs(run.id)) {
            if (job.state == store::JobState::running) running.push_back(std::move(job));
        }
    }
    std::vector<AgentInfo> out;
    each_agent_locked([&](const store::Token& token, const Sighting* s, bool online) {
        AgentInfo info;
        info.token_id = token.id;
        info.name = token.name;
        info.labels = split_labels(token.labels);
        info.online = online;
        info.last_seen = s ? std::optional(s->wall_ms) : token.last_used_at;
        for (const auto& job : running) {
            // Jobs name their executor, not its token, so two tokens sharing a name both show the
            // same job.
            if (job.executor == token.name) {
                info.job_id = job.id;
                break;
            }
        }
        out.push_back(std::move(info));
    });
    return out;
}

std::vector<std::vector<std::string>> AgentPresence::online_labels() {
    MutexLock lock(sightings_mu_);
    std::vector<std::vector<std::string>> out;
    each_agent_locked([&](const store::Token& token, const Sighting*, bool online) {
        if (online) out.push_back(split_labels(token.labels));
    });
    return out;
}

std::vector<std::pair<std::int64_t, std::string>> AgentPresence::lost_jobs(std::span<const store::Job> active) {
    // Names are not unique, so an offline token must not take the job of an online one of the same name;
    // and a job whose token was deleted (its name now belongs to no agent) would otherwise run for ever.
    MutexLock lock(sightings_mu_);
    std::set<std::string> online;
    each_agent_locked([&](const store::Token& token, const Sighting*, bool is_online) {
        if (is_online) online.insert(token.name);
    });
    std::vector<std::pair<std::int64_t, std::string>> lost;
    for (const auto& job : active) {
        if (job.state != store::JobState::running) continue;
        if (job.executor.empty() || job.executor == store::kLocalExecutor || online.contains(job.executor)) continue;
        lost.emplace_back(job.id, job.executor);
    }
    return lost;
}

// Leaves the entry in place, so asking again gives the same answer until forget_cancel or
// take_cancel removes it.
bool AgentPresence::should_cancel(std::int64_t job_id) const {
    MutexLock lock(cancel_mu_);
    return cancel_.contains(job_id);
}

void AgentPresence::cancel(std::int64_t job_id) {
    MutexLock lock(cancel_mu_);
    cancel_.insert(job_id);
}

void AgentPresence::forget_cancel(std::int64_t job_id) {
    MutexLock lock(cancel_mu_);
    cancel_.erase(job_id);
}

// Test and removal are one step under the mutex, so of two concurrent callers only one gets true
// for a cancel.
bool AgentPresence::take_cancel(std::int64_t job_id) {
    MutexLock lock(cancel_mu_);
    return cancel_.erase(job_id) > 0;
}

}  // namespace tarnwell::engine
