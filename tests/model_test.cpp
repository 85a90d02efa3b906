/*
 * Pins down how the pipeline model behaves: which error validation reports first, which jobs a
 * selection pulls in through its needs, and the exact JSON a job spec or trigger is written as.
 * Small builders make a job that would pass alone, and each test spoils or links such jobs to
 * provoke one outcome. Results and errors are folded into plain strings, so one table can hold
 * successes and failures side by side. The JSON tests work in both directions, comparing written
 * text byte for byte and then reading it back, so a change to key order, defaults or error wording
 * shows up here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/model.hpp"
#include "support/ok.hpp"

namespace tarnwell::model {
namespace {

using ::testing::StartsWith;

// A job that passes every check of its own; tests change only what they are about.
JobSpec job(std::string id, std::vector<std::string> needs = {}, std::vector<UseArtifacts> uses = {}) {
    JobSpec j;
    j.id = std::move(id);
    // Copied from the member because the parameter has already been moved from.
    j.name = j.id;
    j.needs = std::move(needs);
    // Validation rejects a job with no runs_on, a zero timeout or no steps, so all three are
    // filled in here.
    j.runs_on = {"release"};
    j.timeout_min = 30;
    j.steps = {{"build", "make"}};
    j.uses = std::move(uses);
    return j;
}

Pipeline pipeline(std::vector<JobSpec> jobs) {
    // The order of the jobs matters to callers: validation messages and with_needs results follow
    // it.
    Pipeline p;
    p.id = "ci";
    p.jobs = std::move(jobs);
    return p;
}

std::string verdict(const Pipeline& p) {
    auto s = p.validate();
    return s ? "valid" : s.error().text();
}

TEST(Pipeline, ValidateReportsTheFirstFailure) {
    // Each of the first two specs breaks two rules at once, so the message shows which rule is
    // checked first. This one has neither steps nor runs_on and must be reported for its steps.
    JobSpec no_steps = job("a");
    no_steps.steps.clear();
    no_steps.runs_on.clear();
    JobSpec no_runs_on = job("a");
    no_runs_on.runs_on.clear();
    no_runs_on.timeout_min = 0;
    // Only the timeout is wrong here, which shows that zero counts as having none.
    JobSpec no_timeout = job("a");
    no_timeout.timeout_min = 0;

    struct Case {
        std::string name;
        std::vector<JobSpec> jobs;
        std::string want;
    };
    // Ids are checked over the whole pipeline before any need is: job 'a' with its dangling 'x'
    // comes first, yet the second 'b' is reported. Needs and uses are then checked job by job, so
    // b's uses win over c's missing need. The cycle message lists every job that can never start,
    // not just the loop itself: with a needing a, b needing a and d needing c and b, only c can
    // settle, which leaves a, b, d.
    const std::vector<Case> cases = {
        {"no jobs", {}, "valid"},
        {"dotted id", {job("build.mac")}, "job id 'build.mac' must be letters, digits, - or _"},
        {"empty id", {job("")}, "job id '' must be letters, digits, - or _"},
        {"non-ASCII id", {job("bu\xC3\xAFld")}, "job id 'bu\xC3\xAFld' must be letters, digits, - or _"},
        {"blank in id", {job("a b")}, "job id 'a b' must be letters, digits, - or _"},
        {"all id characters", {job("Ab-9_z")}, "valid"},
        {"steps before runs_on", {no_steps}, "job 'a' has no steps"},
        {"runs_on before timeout", {no_runs_on}, "job 'a' has no runs_on"},
        {"timeout", {no_timeout}, "job 'a' has no timeout"},
        {"duplicate before a dangling need", {job("a", {"x"}), job("b"), job("b")}, "job 'b' is defined twice"},
        {"dangling need", {job("a", {"x"})}, "job 'a' needs 'x', which does not exist"},
        {"uses without needing an existing job",
         {job("a"), job("b", {}, {{"a", "dist/** => dist", false}})},
         "job 'b' uses artifacts of 'a' without needing it"},
        {"a job's needs before its uses",
         {job("a"), job("b", {"x"}, {{"a", "r", false}})},
         "job 'b' needs 'x', which does not exist"},
        {"an earlier job's uses before a later job's needs",
         {job("a"), job("b", {}, {{"a", "r", false}}), job("c", {"x"})},
         "job 'b' uses artifacts of 'a' without needing it"},
        {"uses of a needed job", {job("a"), job("b", {"a"}, {{"a", "r", true}})}, "valid"},
        {"cycle", {job("a", {"b"}), job("b", {"a"}), job("c")}, "jobs wait on each other: a, b"},
        {"self need and its dependants",
         {job("a", {"a"}), job("b", {"a"}), job("c"), job("d", {"c", "b"})},
         "jobs wait on each other: a, b, d"},
        {"need listed later settles in a second sweep", {job("b", {"a"}), job("a")}, "valid"},
        {"chain settled within one sweep", {job("a"), job("b", {"a"}), job("c", {"b", "a"})}, "valid"},
    };
    for (const auto& c : cases) {
        // Names the case in a failure message, since the loop carries on after a failed
        // expectation.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(verdict(pipeline(c.jobs)), c.want);
    }
}

TEST(Pipeline, WithNeedsAddsEveryNeedInPipelineOrder) {
    // Job e lists d before a, so its expected result a, d, e can only come from pipeline order.
    // Job c reaches a only through b, which makes the closure transitive.
    const Pipeline p = pipeline({job("a"), job("b", {"a"}), job("c", {"b"}), job("d"), job("e", {"d", "a"})});
    struct Case {
        std::vector<std::string> ids, want;
    };
    // Repeated ids collapse into one entry, and unknown ids are dropped without an error, even
    // next to a known one.
    const Case cases[] = {
        {{"c"}, {"a", "b", "c"}},
        {{"d", "c"}, {"a", "b", "c", "d"}},
        {{"e"}, {"a", "d", "e"}},
        {{"c", "c", "b"}, {"a", "b", "c"}},
        {{"nope"}, {}},
        {{"nope", "d"}, {"d"}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        EXPECT_EQ(p.with_needs(c.ids), c.want);
    }
}

TEST(Pipeline, WithNeedsEndsOnACycle) {
    // This pipeline would fail validation, but with_needs must still return. Following a to b and
    // back to a has to stop at a job already taken, and c stays out because nothing selected needs
    // it.
    const Pipeline p = pipeline({job("a", {"b"}), job("b", {"a"}), job("c")});
    EXPECT_EQ(p.with_needs({"a"}), (std::vector<std::string>{"a", "b"}));
}

TEST(Pipeline, JobFindsTheFirstWithTheId) {
    JobSpec second = job("b");
    // The two jobs share an id, so only the name can tell which one was found.
    second.name = "second";
    const Pipeline p = pipeline({job("a"), job("b"), second});
    // Fatal on failure, because the next check dereferences the pointer.
    ASSERT_NE(p.job("b"), nullptr);
    EXPECT_EQ(p.job("b")->name, "b");
    EXPECT_EQ(p.job("x"), nullptr);
}

TEST(Trigger, OnPushTakesOnlyPushes) {
    EXPECT_EQ(Trigger::on_push("release"), (Trigger{"release", false, false}));
    // Sent by the overview as a JSON value: keys sorted, an absent branch as null.
    EXPECT_EQ(trigger_json(Trigger::on_push("release")).dump(),
              R"({"drafts":false,"pull_requests":false,"push":"release"})");
    EXPECT_EQ(trigger_json(Trigger{std::nullopt, true, true}).dump(),
              R"({"drafts":true,"pull_requests":true,"push":null})");
}

// Sets every key the JSON has to something other than its default, so a field dropped in writing
// or reading cannot go unnoticed.
JobSpec full_spec() {
    JobSpec s;
    s.id = "macos";
    s.name = "macOS \xC2\xB7 signed";
    s.needs = {"verify"};
    s.runs_on = {"release", "signing"};
    // The largest value 32 unsigned bits hold; one more is refused by the reader.
    s.timeout_min = 4294967295u;
    s.steps = {{"macos", "bash ci/release/stage.sh macos"}, {"two", "echo \"a\"\nexit 1"}};
    // Inserted out of order to show that the output is sorted by byte value: A, Z, then m, as
    // capitals come before small letters.
    s.env = {{"Z", "last"}, {"A", "${checkout}"}, {"m", ""}};
    s.secrets = {"APPLE_API_KEY"};
    s.clean = true;
    s.trusted = TrustedCheckout{"main", "trusted"};
    s.artifacts = {"dist/release/macos-*/** => release"};
    s.uses = {{"verify", "a/** => b", true}, {"lint", "x", false}};
    s.paths = {"src/**"};
    // Deliberately not in the enum's listed order: events are written in the order given.
    s.events = {Event::pull_request, Event::manual, Event::push};
    s.status_context = "macOS (App)";
    return s;
}

TEST(JobSpecJson, WritesEveryKeyInDeclarationOrder) {
    // The last piece needs its own raw string delimiter, because the text contains a closing
    // parenthesis followed by a quote, which would end a plain one.
    EXPECT_EQ(spec_json(full_spec()),
              R"({"id":"macos","name":"macOS · signed","needs":["verify"],"runs_on":["release","signing"],)"
              R"("timeout_min":4294967295,"steps":[{"name":"macos","run":"bash ci/release/stage.sh macos"},)"
              R"({"name":"two","run":"echo \"a\"\nexit 1"}],"env":{"A":"${checkout}","Z":"last","m":""},)"
              R"("secrets":["APPLE_API_KEY"],"clean":true,"trusted":{"branch":"main","dir":"trusted"},)"
              R"("artifacts":["dist/release/macos-*/** => release"],)"
              R"("uses":[{"job":"verify","rule":"a/** => b","clean":true},{"job":"lint","rule":"x","clean":false}],)"
              R"x("paths":["src/**"],"events":["pull_request","manual","push"],"status_context":"macOS (App)"})x");
    // Defaults are written out too: empty lists and maps stay as such, and unset optionals become
    // null.
    EXPECT_EQ(spec_json(JobSpec{}),
              R"({"id":"","name":"","needs":[],"runs_on":[],"timeout_min":0,"steps":[],"env":{},"secrets":[],)"
              R"("clean":false,"trusted":null,"artifacts":[],"uses":[],"paths":[],"events":[],"status_context":null})");
}

TEST(JobSpecJson, InvalidUtf8IsReplacedNotThrown) {
    JobSpec s = job("a");
    // The byte FF never occurs in valid UTF-8; the expected EF BF BD is the replacement character
    // U+FFFD.
    s.steps = {{"bad \xFF name", "x"}};
    EXPECT_NE(spec_json(s).find("bad \xEF\xBF\xBD name"), std::string::npos);
}

TEST(JobSpecJson, RoundTrips) {
    JobSpec minimal = job("a");
    // An empty name or command is a present value and must not be read as a missing field.
    minimal.steps = {{"", ""}};
    // The default spec has no steps and no timeout, yet must read back: parsing does not apply the
    // validation rules.
    for (const JobSpec& s : {full_spec(), minimal, JobSpec{}}) {
        SCOPED_TRACE(spec_json(s));
        auto back = parse_spec(spec_json(s));
        ASSERT_OK(back);
        EXPECT_EQ(*back, s);
    }
}

// "ok: <spec json>" for a spec that reads, else the error text.
std::string read(std::string_view text) {
    auto r = parse_spec(text);
    // Writing the spec out again exposes the defaults the reader filled in, not just the keys that
    // were given.
    return r ? "ok: " + spec_json(*r) : r.error().text();
}

TEST(JobSpecJson, ReadsStoredObjects) {
    // Holds the four required keys without the outer braces, so a case can append further keys
    // before closing the object.
    const std::string base = R"("id":"a","name":"A","timeout_min":5,"steps":[{"name":"s","run":"r"}])";
    const std::string minimal_out =
        R"(ok: {"id":"a","name":"A","needs":[],"runs_on":[],"timeout_min":5,"steps":[{"name":"s","run":"r"}],)"
        R"("env":{},"secrets":[],"clean":false,"trusted":null,"artifacts":[],"uses":[],"paths":[],"events":[],)"
        R"("status_context":null})";
    struct Case {
        std::string text, want;
    };
    // Unknown keys pass, but a repeated known key is an error. A null optional reads like an
    // absent one, and a use without clean gets false. Errors inside nested values start with their
    // path, such as events[1] for the second event.
    const std::vector<Case> cases = {
        {"{" + base + "}", minimal_out},
        // Keys of other engine versions are ignored, at every level.
        {"{" + base + R"(,"future":{"x":[1,2]},"steps2":null})", minimal_out},
        {R"({"id":"a","name":"A","timeout_min":5,"steps":[{"name":"s","run":"r","shell":"zsh"}],"x":1})", minimal_out},
        {"{" + base + R"(,"trusted":{"branch":"b","dir":"d","depth":1},"uses":[{"job":"j","rule":"x","n":1}]})",
         R"(ok: {"id":"a","name":"A","needs":[],"runs_on":[],"timeout_min":5,"steps":[{"name":"s","run":"r"}],)"
         R"("env":{},"secrets":[],"clean":false,"trusted":{"branch":"b","dir":"d"},"artifacts":[],)"
         R"("uses":[{"job":"j","rule":"x","clean":false}],"paths":[],"events":[],"status_context":null})"},
        {"{" + base + R"(,"trusted":null,"status_context":null})", minimal_out},
        {R"({"name":"A","timeout_min":5,"steps":[]})", "missing field `id`"},
        {R"({"id":"a","timeout_min":5,"steps":[]})", "missing field `name`"},
        {R"({"id":"a","name":"A","timeout_min":5})", "missing field `steps`"},
        {R"({"id":"a","name":"A","steps":[],"env":{}})", "missing field `timeout_min`"},
        {"{}", "missing field `id`"},
        {"{" + base + R"(,"id":"b"})", "duplicate field `id`"},
        {"{" + base + R"(,"events":["push","pr"]})",
         "events[1]: unknown variant `pr`, expected one of `push`, `pull_request`, `manual`"},
        {R"({"id":"a","name":"A","timeout_min":5,"steps":[{"name":"s"}]})", "steps[0]: missing field `run`"},
        {"{" + base + R"(,"trusted":{"branch":"b"}})", "trusted: missing field `dir`"},
        {"{" + base + R"(,"uses":[{"job":"j"}]})", "uses[0]: missing field `rule`"},
        {R"({"id":"a","name":"A","timeout_min":"5","steps":[]})",
         "timeout_min: invalid type: string \"5\", expected u32"},
        {R"({"id":"a","name":"A","timeout_min":4294967296,"steps":[]})",
         "timeout_min: invalid value: integer `4294967296`, expected u32"},
        {R"({"id":5,"name":"A","timeout_min":1,"steps":[]})", "id: invalid type: integer `5`, expected a string"},
        {"[]", "invalid type: sequence, expected struct JobSpec"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Where the reader places a failure is the document reader's business; the message is ours.
        EXPECT_THAT(read(c.text), StartsWith(c.want));
    }
    // Text that is not JSON at all gets its own kind of message, and only its beginning is fixed
    // here.
    EXPECT_THAT(read("not json"), StartsWith("parse error"));
}

}  // namespace
}  // namespace tarnwell::model
