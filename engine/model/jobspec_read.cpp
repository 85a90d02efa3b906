// Reading a stored spec back. The store keeps specs across engine versions, so unknown keys are
// ignored and every key but the four that make a job is optional.
#include "model/model.hpp"

namespace tarnwell::model {

Status decode(const doc::Value& v, Event& out) {
    // The index is cast straight to Event::Value, so this list must keep the order of the
    // enumeration: "manual" is at index 2, which is Event::manual. A new event goes in the same
    // place in both.
    auto index = doc::variant(v, {"push", "pull_request", "manual"});
    if (!index) return std::unexpected(std::move(index.error()));
    out = static_cast<Event::Value>(*index);
    return {};
}

Status decode(const doc::Value& v, StepSpec& out) {
    // Starting from a fresh value, here and in the readers below, keeps what the caller's object
    // held before from showing through where the stored text has no such key.
    out = StepSpec{};
    return doc::read_struct(v, "StepSpec", doc::Unknown::ignore,
                            {doc::required("name", out.name), doc::required("run", out.run)});
}

Status decode(const doc::Value& v, TrustedCheckout& out) {
    out = TrustedCheckout{};
    return doc::read_struct(v, "TrustedCheckout", doc::Unknown::ignore,
                            {doc::required("branch", out.branch), doc::required("dir", out.dir)});
}

Status decode(const doc::Value& v, UseArtifacts& out) {
    out = UseArtifacts{};
    return doc::read_struct(
        v, "UseArtifacts", doc::Unknown::ignore,
        {doc::required("job", out.job), doc::required("rule", out.rule), doc::field("clean", out.clean)});
}

// The key names must match those that to_json writes for a JobSpec. A key added later belongs here
// as a field, not as required, or specs stored before it existed would no longer read. An absent
// key leaves the default from the reset: an empty list or map, false, or no value. Entries inside
// a list keep their own rules, so a step without run is still an error although the job has its
// four keys.
Status decode(const doc::Value& v, JobSpec& out) {
    out = JobSpec{};
    return doc::read_struct(v, "JobSpec", doc::Unknown::ignore,
                            {
                                doc::required("id", out.id),
                                doc::required("name", out.name),
                                doc::field("needs", out.needs),
                                doc::field("runs_on", out.runs_on),
                                doc::required("timeout_min", out.timeout_min),
                                doc::required("steps", out.steps),
                                doc::field("env", out.env),
                                doc::field("secrets", out.secrets),
                                doc::field("clean", out.clean),
                                doc::field("trusted", out.trusted),
                                doc::field("artifacts", out.artifacts),
                                doc::field("uses", out.uses),
                                doc::field("paths", out.paths),
                                doc::field("events", out.events),
                                doc::field("status_context", out.status_context),
                            });
}

Result<JobSpec> parse_spec(std::string_view json_text) {
    return doc::read_json<JobSpec>(json_text);
}

}  // namespace tarnwell::model
