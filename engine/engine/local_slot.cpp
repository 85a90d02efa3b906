#include "engine/local_slot.hpp"

namespace tarnwell::engine {

std::optional<std::int64_t> LocalSlot::get() const {
    MutexLock lock(mu_);
    return job_id_;
}

void LocalSlot::set(std::optional<std::int64_t> job_id) {
    MutexLock lock(mu_);
    job_id_ = job_id;
}

void LocalSlot::clear_if(std::int64_t job_id) {
    MutexLock lock(mu_);
    if (job_id_ == job_id) job_id_.reset();
}

std::shared_ptr<std::atomic<bool>> CancelTokens::make(std::int64_t job_id) {
    MutexLock lock(mu_);
    // A cancel that came after the job moved to running but before its token existed was put in the
    // agent cancel set; it is this job's, so it starts the token set instead of being lost.
    const bool cancelled = presence_->take_cancel(job_id);
    auto token = std::make_shared<std::atomic<bool>>(cancelled);
    tokens_[job_id] = token;
    return token;
}

void CancelTokens::drop(std::int64_t job_id) {
    MutexLock lock(mu_);
    tokens_.erase(job_id);
}

void CancelTokens::cancel(std::int64_t job_id) {
    MutexLock lock(mu_);
    if (auto it = tokens_.find(job_id); it != tokens_.end()) {
        it->second->store(true, std::memory_order_release);
        return;
    }
    presence_->cancel(job_id);
}

void CancelTokens::hand_to_agents(std::int64_t job_id, const std::atomic<bool>& token) {
    MutexLock lock(mu_);
    tokens_.erase(job_id);
    if (token.load(std::memory_order_acquire)) presence_->cancel(job_id);
}

}  // namespace tarnwell::engine
