/*
 * Checks the path between document text and typed records in both directions. For reading, a
 * loader turns YAML or JSON into a tree of nodes with source text and marks, `decode` overloads
 * walk that tree through the helpers in `doc`, and a failure comes back as a message with its path
 * and place. For writing, YAML output is loaded again and compared with the text that went in,
 * while JSON output is compared with the dump of an equal tree. Messages are compared whole, so a
 * changed word or column in a reader shows up in the tables here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/utf8.hpp"
#include "doc/doc.hpp"
#include "doc/json_text.hpp"
#include "support/ok.hpp"

namespace tarnwell {
namespace {

// A small schema shaped like a project file, so paths, places and the reader's order show as users see them.
namespace rec {

// The enumerators stand in the order of the names that `decode` passes to `doc::variant`, because
// the index found there is cast straight to `Ev`. Moving or inserting one here without the same
// change there would map names to the wrong values.
enum class Ev { push, pull_request, manual };

// `doc::variant` answers the position of the text in the list, or an error that quotes the list.
// "pull_request" is position 1, which the cast turns into `Ev::pull_request`. `out` is written
// after the check, so a refused name leaves it as it was.
Status decode(const doc::Value& v, Ev& out) {
    auto i = doc::variant(v, {"push", "pull_request", "manual"});
    if (!i) return std::unexpected(std::move(i.error()));
    out = Ev(*i);
    return {};
}

// A step has two written forms that both end in this type: a bare text, which becomes `run`
// without a name, and a mapping with `run` and perhaps `name`.
struct Step {
    std::string run;
    std::optional<std::string> name;
};

// The two forms exclude each other, a text or a mapping, so at most one of the lambdas can
// succeed. When neither does, the message speaks for the enum as a whole and is placed at the
// step, not at the member that failed inside it.
Status decode(const doc::Value& v, Step& out) {
    return doc::untagged(v, "StepFile",
                         {
                             [&](const doc::Value& x) -> Status {
                                 // `string_only` is stricter than an ordinary text field. YAML
                                 // `name: 5` reads as the text "5" into a `std::string` member,
                                 // yet `steps: [5]` is refused here, and so are `true` and `~`.
                                 auto text = doc::string_only(x);
                                 if (!text) return std::unexpected(std::move(text.error()));
                                 // Both members are set, so a name that `out` held before does not
                                 // survive beside the new `run`.
                                 out = Step{*text, std::nullopt};
                                 return {};
                             },
                             [&](const doc::Value& x) -> Status {
                                 // The mapping is read into a fresh local and moved to `out` on
                                 // success. An attempt that fails halfway therefore leaves no step
                                 // with one member replaced and the other old.
                                 Step s;
                                 // Unknown keys are ignored in a step but refused in the job
                                 // around it: `extra: ignored` passes here, while `stepz` beside
                                 // `steps` is an error. Within this form `run: 5` is refused too,
                                 // although a text field outside it takes a number's source text.
                                 auto st = doc::read_struct(x, "StepMap", doc::Unknown::ignore,
                                                            {doc::required("run", s.run), doc::field("name", s.name)});
                                 if (st) out = std::move(s);
                                 return st;
                             },
                         });
}

// `timeout` and `clean` carry starting values because their keys may be absent. `id` and `steps`
// need none, since `decode` demands them.
struct Job {
    std::string id;
    std::vector<std::string> needs;
    std::uint32_t timeout = 30;
    std::vector<Step> steps;
    std::map<std::string, std::string> env;
    bool clean = false;
    std::vector<Ev> on;
};

// The order of this list is visible to users: the message for an unknown key names the fields in
// it, from `id` to `on`. Moving an entry changes the texts expected below. Refusing unknown keys
// turns a misspelt setting into an error instead of a silently lost one.
Status decode(const doc::Value& v, Job& out) {
    return doc::read_struct(v, "JobFile", doc::Unknown::refuse,
                            {doc::required("id", out.id), doc::field("needs", out.needs),
                             doc::field("timeout", out.timeout), doc::required("steps", out.steps),
                             doc::field("env", out.env), doc::field("clean", out.clean), doc::field("on", out.on)});
}

struct Github {
    std::optional<std::string> token;
};

// A value that is not a mapping is refused under the name GithubFile, as with `github: 5` or
// `github: [x]`, whereas a bare `github:` passes.
Status decode(const doc::Value& v, Github& out) {
    return doc::read_struct(v, "GithubFile", doc::Unknown::refuse, {doc::field("token", out.token)});
}

struct Pipeline {
    std::string id;
    std::vector<Job> jobs;
};

// Paths in messages grow through this nesting. A bad event in the first job of the first pipeline
// is reported under `pipelines[0].jobs[0].on[1]`, one part for each member and list index on the
// way down.
Status decode(const doc::Value& v, Pipeline& out) {
    return doc::read_struct(v, "PipelineFile", doc::Unknown::refuse,
                            {doc::required("id", out.id), doc::required("jobs", out.jobs)});
}

struct Project {
    std::string name;
    // The width of the type sets both the range and the wording: 65535 is accepted, while 70000 is
    // an invalid value with "expected u16".
    std::uint16_t port = 8710;
    // An optional text tells null apart from empty. `repo:` without a value reads as no value,
    // while the plain `name:` in the same situation reads as "".
    std::optional<std::string> repo;
    std::optional<Github> github;
    std::vector<Pipeline> pipelines;
};

// "ProjectFile" shows in the message when the whole document has the wrong type, as for a
// top-level sequence. An empty or null document is treated like a mapping without keys, so the
// complaint is then the missing `name`.
Status decode(const doc::Value& v, Project& out) {
    return doc::read_struct(
        v, "ProjectFile", doc::Unknown::refuse,
        {doc::required("name", out.name), doc::field("port", out.port), doc::field("repo", out.repo),
         doc::field("github", out.github), doc::field("pipelines", out.pipelines)});
}

// A record read back from JSON: unknown keys are ignored, duplicates of known keys are not.
struct Stored {
    std::string id;
    // `decode` requires this key, so the starting 0 is not a fallback: after a successful read the
    // value comes from the text.
    std::uint32_t timeout_min = 0;
    std::vector<Ev> events;
};

Status decode(const doc::Value& v, Stored& out) {
    return doc::read_struct(
        v, "JobSpec", doc::Unknown::ignore,
        {doc::required("id", out.id), doc::required("timeout_min", out.timeout_min), doc::field("events", out.events)});
}

}  // namespace rec

// Folds success and failure into one string, so a table row can expect either. "ok" says nothing
// about the values read; other tests look at those. `T` needs a `decode` overload beside it, as
// the types in `rec` have.
template <class T>
std::string yaml_outcome(std::string_view text) {
    auto r = doc::read_yaml<T>(text);
    return r ? "ok" : r.error().text();
}

// The JSON counterpart is separate because the two readers differ in strictness and in the places
// they report, so a row from one table cannot simply be moved to the other.
template <class T>
std::string json_outcome(std::string_view text) {
    auto r = doc::read_json<T>(text);
    return r ? "ok" : r.error().text();
}

constexpr std::string_view kJobHead =
    "name: app\n"
    "pipelines:\n"
    "  - id: main\n"
    "    jobs:\n"
    "      - id: build\n";

// Both readers place their messages with it, so a wrong count would show in every YAML and JSON message.
TEST(DocPlaces, LinesAndColumnsCountCharactersForward) {
    // By bytes, "a" is 0, "b" 1, the first line feed 2, "é" 3 and 4, "x" 5, the next line feeds 6
    // and 7, and "€" 8 to 10, so the text ends at offset 11.
    const std::string text = "ab\n\xc3\xa9x\n\n\xe2\x82\xac";  // "ab", "éx", "", "€"
    struct Case {
        // Lines and columns count from zero here, while the messages in the other tests count from
        // one. An offset inside a character gives the column after it: 4 lies within "é" and
        // yields column 1, the same as 5. An offset beyond the end, such as 40, stays at the last
        // position.
        std::size_t offset, line, column;
    };
    // Asked in ascending order from one counter, as the JSON reader asks; each is checked afresh too.
    const Case cases[] = {
        {0, 0, 0}, {2, 0, 2}, {3, 1, 0}, {4, 1, 1},  {5, 1, 1},  {6, 1, 2},
        {7, 2, 0}, {8, 3, 0}, {9, 3, 1}, {11, 3, 1}, {40, 3, 1},
    };
    // This counter lives across the whole loop, so it must carry on correctly from where the
    // previous question left it. Shuffling the cases would break the ascending order it is asked
    // in.
    doc::LineCounter counter(text);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        // The fresh counter has to walk from the start of the text for the same offset. If just
        // the shared one fails, the fault lies in what it keeps between calls.
        for (const doc::Mark m : {counter.at(c.offset), doc::LineCounter(text).at(c.offset)}) {
            EXPECT_EQ(m, (doc::Mark{c.line, c.column, c.offset}));
        }
    }
}

// Different errors point at different places. A wrong value is placed at the value, an unknown key
// at that key, and a missing or duplicate field at the start of the mapping that should hold it
// once.
TEST(DocYaml, MessagesNamePathAndPlace) {
    struct Case {
        std::string text, want;
    };
    // Copied into a `std::string` so that the rows can append their own lines with `+`.
    const std::string head(kJobHead);
    // To check a column, count characters from one. In `        on: [push, pr]` eight blanks put
    // `on:` at 9 to 11, the bracket at 13, `push` at 14 to 17 and `pr` at 20. The limits work
    // alike: 4294967296 is one more than a u32 holds, so it is an invalid value, while a quoted or
    // fractional number is an invalid type.
    const Case cases[] = {
        {"name: app\npipelines:\n  - id: main\n    jobs:\n      - id: build\n        steps: [make]\n"
         "        on: [push, pr]\n",
         "pipelines[0].jobs[0].on[1]: unknown variant `pr`, expected one of `push`, `pull_request`, `manual` at "
         "line 7 column 20"},
        {head + "        on: [push]\n", "pipelines[0].jobs[0]: missing field `steps` at line 5 column 9"},
        {head + "        steps: [a]\n        stepz: [b]\n",
         "pipelines[0].jobs[0]: unknown field `stepz`, expected one of `id`, `needs`, `timeout`, `steps`, `env`, "
         "`clean`, `on` at line 7 column 9"},
        {head + "        steps: [a]\n        id: again\n",
         "pipelines[0].jobs[0]: duplicate field `id` at line 5 column 9"},
        {head + "        steps: [a]\n        timeout: 4294967296\n",
         "pipelines[0].jobs[0].timeout: invalid value: integer `4294967296`, expected u32 at line 7 column 18"},
        {head + "        steps: [a]\n        timeout: -1\n",
         "pipelines[0].jobs[0].timeout: invalid value: integer `-1`, expected u32 at line 7 column 18"},
        {head + "        steps: [a]\n        clean: yes\n",
         "pipelines[0].jobs[0].clean: invalid type: string \"yes\", expected a boolean at line 7 column 16"},
        {head + "        steps: [a]\n        needs: b\n",
         "pipelines[0].jobs[0].needs: invalid type: string \"b\", expected a sequence at line 7 column 16"},
        {head + "        steps: [a]\n        env: [A]\n",
         "pipelines[0].jobs[0].env: invalid type: sequence, expected a map at line 7 column 14"},
        {head + "        steps: [a]\n        needs: [{x: 1}]\n",
         "pipelines[0].jobs[0].needs[0]: invalid type: map, expected a string at line 7 column 17"},
        // The untagged form takes only texts and mappings with a textual `run`; the inner error is dropped.
        {head + "        steps: [5]\n",
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 6 column "
         "17"},
        {head + "        steps: [true]\n",
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 6 column "
         "17"},
        {head + "        steps:\n          - run: 5\n",
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 7 column "
         "13"},
        {head + "        steps:\n          - name: x\n",
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 7 column "
         "13"},
        {head + "        steps: [~]\n",
         "pipelines[0].jobs[0].steps[0]: data did not match any variant of untagged enum StepFile at line 6 column "
         "17"},
        // Top level: no path, and no place when the mapping starts the document.
        {"", "missing field `name`"},
        {"# only a comment\n\n", "missing field `name`"},
        {"~\n", "missing field `name`"},
        {"- a\n", "invalid type: sequence, expected struct ProjectFile"},
        {"just text\n", "invalid type: string \"just text\", expected struct ProjectFile"},
        {"name: a\nnmae: b\n",
         "unknown field `nmae`, expected one of `name`, `port`, `repo`, `github`, `pipelines` at line 2 column 1"},
        {"nmae: b\n", "unknown field `nmae`, expected one of `name`, `port`, `repo`, `github`, `pipelines`"},
        {"name: a\nname: b\n", "duplicate field `name`"},
        {"\nport: 1\n", "missing field `name` at line 2 column 1"},
        {"name: a\nport: 70000\n", "port: invalid value: integer `70000`, expected u16 at line 2 column 7"},
        {"name: a\nport: \"8710\"\n", "port: invalid type: string \"8710\", expected u16 at line 2 column 7"},
        {"name: a\nport: 87.5\n", "port: invalid type: floating point `87.5`, expected u16 at line 2 column 7"},
        {"name: a\nport: 1e3\n", "port: invalid type: floating point `1000.0`, expected u16 at line 2 column 7"},
        {"name: a\nport: .inf\n", "port: invalid type: floating point `inf`, expected u16 at line 2 column 7"},
        {"name: a\nport: on\n", "port: invalid type: string \"on\", expected u16 at line 2 column 7"},
        {"name: a\nport: \n", "port: invalid type: unit value, expected u16 at line 2 column 6"},
        {"name: a\nport: TRUE\n", "port: invalid type: boolean `true`, expected u16 at line 2 column 7"},
        {"name: a\nport: 'a\"\\b\t'\n",
         "port: invalid type: string \"a\\\"\\\\b\\t\", expected u16 at line 2 column 7"},
        {"name: [a]\n", "name: invalid type: sequence, expected a string at line 1 column 7"},
        // One known key is shown alone, without "one of".
        {"name: a\ngithub:\n  tokn: T\n", "github: unknown field `tokn`, expected `token` at line 3 column 3"},
        {"name: a\ngithub:\n", "ok"},
        {"name: a\ngithub: 5\n", "github: invalid type: integer `5`, expected struct GithubFile at line 2 column 9"},
        {"name: a\ngithub: [x]\n", "github: invalid type: sequence, expected struct GithubFile at line 2 column 9"},
        // A type error early in the file beats an unknown key further down, and a missing field comes last.
        {"port: x\nzzz: 1\n", "port: invalid type: string \"x\", expected u16 at line 1 column 7"},
        {"zzz: 1\nport: x\n", "unknown field `zzz`, expected one of `name`, `port`, `repo`, `github`, `pipelines`"},
        // Columns count characters, not bytes.
        {"name: a\ngithub: {token: é, tokn: x}\n",
         "github: unknown field `tokn`, expected `token` at line 2 column 20"},
        {"name: éé\nport: x\n", "port: invalid type: string \"x\", expected u16 at line 2 column 7"},
        {"é: x\n", "unknown field `é`, expected one of `name`, `port`, `repo`, `github`, `pipelines`"},
        {"name: x\né: x\n",
         "unknown field `é`, expected one of `name`, `port`, `repo`, `github`, `pipelines` at line 2 column 1"},
        // Loader errors.
        {"a: [1, 2\n",
         "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 "
         "column 4"},
        {"k: 'x\n",
         "found unexpected end of stream at line 2 column 1, while scanning a quoted scalar at line 1 column 4"},
        {"name: a\n---\nname: b\n", "deserializing from YAML containing more than one document is not supported"},
        {"name: *x\n", "unknown anchor at line 1 column 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each row is read as a whole project, even when it tests a single job or a loader error,
        // so the paths start at the top of the document.
        EXPECT_EQ(yaml_outcome<rec::Project>(c.text), c.want);
    }
}

// One document covers the accepted spellings together: other number bases, flow and block lists,
// nulls, repeated keys and both forms of a step. Where the target is a text, the reader keeps what
// was written instead of what the scalar would resolve to.
TEST(DocYaml, ReadsValuesAsWritten) {
    auto p = doc::read_yaml<rec::Project>(
        "name: 5\n"
        "port: 0x1F\n"
        "repo:\n"
        "pipelines:\n"
        "  - id: main\n"
        "    jobs:\n"
        "      - id: build\n"
        "        needs: [on, yes, ~, '']\n"
        "        timeout: 0o17\n"
        "        env: {B: 1, A: x, B: 2}\n"
        "        on: [manual, push]\n"
        "        steps:\n"
        "          - make\n"
        "          - run: |\n"
        "              line\n"
        "            name: Build\n"
        "            extra: ignored\n"
        "          - 'quoted'\n");
    ASSERT_OK(p);
    EXPECT_EQ(p->name, "5");  // a text field takes a number's source text
    // Hexadecimal is accepted for integers: 0x1F is 1 * 16 + 15 = 31.
    EXPECT_EQ(p->port, 31);
    EXPECT_EQ(p->repo, std::nullopt);
    const auto& job = p->pipelines.at(0).jobs.at(0);
    // A plain `~` in a list of texts stays the text "~", though the same scalar resolves to null
    // when looked at by type. `on` and `yes` are texts under the core schema anyway.
    EXPECT_EQ(job.needs, (std::vector<std::string>{"on", "yes", "~", ""}));
    // The `0o` prefix marks octal, so 0o17 is 1 * 8 + 7 = 15.
    EXPECT_EQ(job.timeout, 15u);
    EXPECT_EQ(job.env, (std::map<std::string, std::string>{{"A", "x"}, {"B", "2"}}));  // the last repeat wins
    EXPECT_EQ(job.on, (std::vector<rec::Ev>{rec::Ev::manual, rec::Ev::push}));
    // Stops the test here if a step is lost, because the lines below index up to 2.
    ASSERT_EQ(job.steps.size(), 3u);
    EXPECT_EQ(job.steps[0].run, "make");
    EXPECT_EQ(job.steps[0].name, std::nullopt);
    // The block style `|` keeps the final line feed, so it is part of the command text.
    EXPECT_EQ(job.steps[1].run, "line\n");
    EXPECT_EQ(job.steps[1].name, "Build");
    EXPECT_EQ(job.steps[2].run, "quoted");
}

// A required field asks for the key, not for a value: `name:` is present, so it passes and gives
// its empty source text. JSON is stricter and refuses null for a text, as the JSON table shows for
// `id`.
TEST(DocYaml, EmptyValueReadsAsEmptyText) {
    auto p = doc::read_yaml<rec::Project>("name:\nport: 1\n");
    ASSERT_OK(p);
    EXPECT_EQ(p->name, "");
}

// The loader reports what was written and leaves judgement to the decoders. Pairs stay in a list,
// not a map, so `b` appears twice; that is what lets a struct refuse a repeated key while a map of
// texts accepts it.
TEST(DocYaml, TreeKeepsOrderDuplicatesAndMarks) {
    auto root = doc::yaml::load("b: 1\na: 'x'\nb: [2, 3]\néé: x\nk:\n");
    ASSERT_OK(root);
    ASSERT_EQ(root->kind, doc::Kind::mapping);
    ASSERT_EQ(root->pairs.size(), 5u);
    EXPECT_EQ(root->pairs[0].key.text, "b");
    EXPECT_EQ(root->pairs[1].key.text, "a");
    EXPECT_EQ(root->pairs[1].value.style, doc::Style::single_quoted);
    EXPECT_EQ(root->pairs[2].key.text, "b");
    EXPECT_EQ(root->pairs[2].value.items.size(), 2u);
    // `find` answers the first of two equal keys, and a pointer into the tree rather than a copy.
    // This differs from reading a map of texts, where the later value replaces the earlier one.
    EXPECT_EQ(root->find("b"), &root->pairs[0].value);
    const auto& e = root->pairs[3].value;
    // The mark is zero-based and counts characters. In `éé: x` the value follows two letters, a
    // colon and a blank, which makes column 4; counted in bytes it would be 6.
    EXPECT_EQ((std::pair{e.mark.line, e.mark.column}), (std::pair{std::size_t(3), std::size_t(4)}));
    // An empty value is a null on the key's own line.
    const auto& k = root->pairs[4].value;
    EXPECT_EQ(k.kind, doc::Kind::null);
    EXPECT_EQ(k.mark.line, 4u);
    EXPECT_EQ(k.text, "");
}

// An alias appears in the tree as the content of its anchor, for a mapping as well as for a single
// scalar, so decoders need no special case for it.
TEST(DocYaml, AliasesExpand) {
    auto root = doc::yaml::load("base: &b {x: 1}\nother: *b\nlist: [&s v, *s]\n");
    ASSERT_OK(root);
    EXPECT_EQ(root->pairs[1].value.find("x")->text, "1");
    EXPECT_EQ(root->pairs[2].value.items[1].text, "v");
}

// Small inputs that would grow huge or very deep must end in an error instead of using up memory
// or the stack. The same message is expected whether depth, the number of nodes or the amount of
// copied text is what goes too far.
TEST(DocYaml, HostileInputEndsInAnError) {
    // Each level refers nine times to the level below: fully expanded it would hold 9^10 nodes.
    std::string laughs = "a0: &a0 [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
    // `a0` holds nine texts, `a1` refers to it nine times and so stands for 81, and the factor of
    // nine repeats up to `a9`.
    for (int i = 1; i < 10; ++i) {
        std::string prev = "*a" + std::to_string(i - 1);
        laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
        for (int j = 0; j < 9; ++j)
            laughs += (j ? ", " : "") + prev;
        laughs += "]\n";
    }
    // One long text copied by many aliases: few nodes, many bytes.
    std::string wide = "t: &t " + std::string(1 << 20, 'x') + "\nl: [";
    // A hundred aliases of a text of 1 MiB would come to about 100 MiB in little more than a
    // hundred nodes, so a limit on nodes or depth alone would let it through.
    for (int j = 0; j < 100; ++j)
        wide += (j ? ", " : "") + std::string("*t");
    wide += "]\n";
    // An anchored deep value placed below another deep value exceeds the depth even though each alone does not.
    std::string deep_alias = "a: &d " + std::string(100, '[') + std::string(100, ']') +
                             "\nb: " + std::string(100, '[') + "*d" + std::string(100, ']') + "\n";
    // `deep_alias` nests 100 levels inside another 100, which makes about 200 after expansion. The
    // rows with 100000 brackets would overflow a parser that recursed without a limit.
    const std::string cases[] = {
        laughs,
        wide,
        deep_alias,
        std::string(100000, '[') + std::string(100000, ']'),
        std::string(100000, '{') + std::string(100000, '}'),
        [] {
            // Reaches 300 levels by indentation alone, two more blanks on each line, so the depth
            // limit must hold for block mappings as well as for brackets.
            std::string s;
            for (int i = 0; i < 300; ++i)
                s += std::string(2 * i, ' ') + "k:\n";
            return s;
        }(),
        [] {
            // The same depth with block sequences, which open a level by a dash instead of a key.
            std::string s;
            for (int i = 0; i < 300; ++i)
                s += std::string(2 * i, ' ') + "-\n";
            return s;
        }(),
    };
    for (const auto& text : cases) {
        // Inputs run to 200000 characters and more, so the trace shows just the beginning.
        SCOPED_TRACE(text.substr(0, 60));
        auto r = doc::yaml::load(text);
        // The error may be read only when loading failed, so the test stops here otherwise.
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().text(), "recursion limit exceeded");
    }
    // Just within the limits.
    EXPECT_TRUE(doc::yaml::load(std::string(127, '[') + std::string(127, ']')));
    EXPECT_TRUE(doc::yaml::load(std::string(128, '[') + std::string(128, ']')));
    // The limit lies exactly between the last two lines: 128 nested lists load, 129 do not.
    EXPECT_FALSE(doc::yaml::load(std::string(129, '[') + std::string(129, ']')));
}

// The type of a plain scalar follows from its text alone, and a spelling outside the schema falls
// back to a text rather than an error.
TEST(DocSchema, ResolvesPlainScalarsByTheCoreSchema) {
    using T = doc::Type;
    struct Case {
        std::string_view text;
        T want;
    };
    // The rows come in near pairs that mark the edges. `NULL` is null but `nULL` is a text; `-12`
    // is an integer but `-0x1` is not, since the prefixed bases take no sign; `-.Inf` is a number
    // but `-.nan` is a text. `8710 ` with its trailing blank is a text because the whole string
    // must match.
    const Case cases[] = {
        {"", T::null},         {"~", T::null},          {"null", T::null},      {"Null", T::null},
        {"NULL", T::null},     {"nULL", T::string},     {"true", T::boolean},   {"True", T::boolean},
        {"TRUE", T::boolean},  {"false", T::boolean},   {"FALSE", T::boolean},  {"tRUE", T::string},
        {"yes", T::string},    {"no", T::string},       {"on", T::string},      {"off", T::string},
        {"y", T::string},      {"0", T::integer},       {"-12", T::integer},    {"+12", T::integer},
        {"007", T::integer},   {"0x1F", T::integer},    {"0xg", T::string},     {"0o17", T::integer},
        {"0o8", T::string},    {"0b101", T::string},    {"1_000", T::string},   {"-0x1", T::string},
        {"1.5", T::floating},  {"-.5", T::floating},    {"1.", T::floating},    {"1e3", T::floating},
        {"1E-3", T::floating}, {"1.5e+3", T::floating}, {"e3", T::string},      {"1e", T::string},
        {".", T::string},      {".inf", T::floating},   {"-.Inf", T::floating}, {"+.INF", T::floating},
        {".nan", T::floating}, {".NaN", T::floating},   {"-.nan", T::string},   {"inf", T::string},
        {"1.2.3", T::string},  {"12:30", T::string},    {"8710 ", T::string},   {"abc", T::string},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        // The node is built by hand, so `resolve` is tested apart from the loader and can be given
        // texts that a plain scalar could not hold in a document, such as one ending in a blank.
        doc::Node n;
        n.kind = doc::Kind::scalar;
        n.text = std::string(c.text);
        EXPECT_EQ(doc::resolve(n), c.want);
        // Written any other way, or tagged, it is a text.
        n.style = doc::Style::double_quoted;
        EXPECT_EQ(doc::resolve(n), T::string);
        // Back to plain, so that the tag alone accounts for the next result.
        n.style = doc::Style::plain;
        // This is the full form of the shorthand `!!str`, which the document further down uses.
        n.tag = "tag:yaml.org,2002:str";
        EXPECT_EQ(doc::resolve(n), T::string);
    }
    // The loader agrees: a tagged or quoted number is a text, a plain one is not.
    auto root = doc::yaml::load("a: !!str 5\nb: '5'\nc: 5\nd: |\n  5\n");
    // Four ways to write the same digits: with a tag, quoted, plain, and as a block. Just the
    // third one resolves to an integer.
    ASSERT_TRUE(root);
    EXPECT_EQ(doc::resolve(root->pairs[0].value), T::string);
    EXPECT_EQ(doc::resolve(root->pairs[1].value), T::string);
    EXPECT_EQ(doc::resolve(root->pairs[2].value), T::integer);
    EXPECT_EQ(doc::resolve(root->pairs[3].value), T::string);
}

// Numbers that do not fit give no value instead of wrapping round. 18446744073709551615 is 2^64 -
// 1, the largest unsigned value, and one more is refused.
TEST(DocSchema, IntegerLimits) {
    EXPECT_EQ(doc::parse_unsigned("18446744073709551615"), UINT64_MAX);
    EXPECT_EQ(doc::parse_unsigned("18446744073709551616"), std::nullopt);
    EXPECT_EQ(doc::parse_unsigned("-1"), std::nullopt);
    // A minus sign is not refused as such: -0 is zero and fits an unsigned type, while -1 does
    // not.
    EXPECT_EQ(doc::parse_unsigned("-0"), 0u);
    EXPECT_EQ(doc::parse_signed("-9223372036854775808"), INT64_MIN);
    EXPECT_EQ(doc::parse_signed("9223372036854775808"), std::nullopt);
    EXPECT_EQ(doc::parse_signed("0xFF"), 255);
    // This number is too large for any 64-bit type, yet the message repeats it exactly, and it is
    // still called an integer of invalid value rather than of invalid type.
    EXPECT_EQ(yaml_outcome<rec::Project>("name: a\nport: 18446744073709551616\n"),
              "port: invalid value: integer `18446744073709551616`, expected u16 at line 2 column 7");
    EXPECT_EQ(yaml_outcome<rec::Project>("name: a\nport: 65535\n"), "ok");
    EXPECT_EQ(yaml_outcome<rec::Project>("name: a\nport: -0\n"), "ok");
}

TEST(DocJson, MessagesNamePathAndPlace) {
    struct Case {
        std::string text, want;
    };
    // JSON places lie behind what was read, not at its start. A text or null is placed one column
    // after its last character; a number one further, because its end shows only at the character
    // that follows. In `{"id": 5, ` the 5 is in column 8, the comma in 9, and the place is 10. An
    // object or array is placed just after its opening bracket, hence column 2 for errors about
    // the whole record. Syntax errors carry no path, as nothing was decoded yet.
    const Case cases[] = {
        {R"({"id": "a", "timeout_min": 5, "extra": [1, {"x": 2}]})", "ok"},
        {R"({"id": "a"})", "missing field `timeout_min` at line 1 column 2"},
        {"{\n  \"id\": \"a\",\n  \"id\": \"b\", \"timeout_min\": 1}", "duplicate field `id` at line 1 column 2"},
        {R"({"id": 5, "timeout_min": 1})", "id: invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"id": null, "timeout_min": 1})", "id: invalid type: unit value, expected a string at line 1 column 12"},
        {R"({"id": "a", "timeout_min": "1"})",
         "timeout_min: invalid type: string \"1\", expected u32 at line 1 column 31"},
        {R"({"id": "a", "timeout_min": 1.5})",
         "timeout_min: invalid type: floating point `1.5`, expected u32 at line 1 column 32"},
        {R"({"id": "a", "timeout_min": -1})",
         "timeout_min: invalid value: integer `-1`, expected u32 at line 1 column 31"},
        {"{\"id\": \"a\", \"timeout_min\": 1,\n \"events\": [\"push\", \"pr\"]}",
         "events[1]: unknown variant `pr`, expected one of `push`, `pull_request`, `manual` at line 2 column 25"},
        {R"({"id": "a", "timeout_min": 1, "events": [1]})",
         "events[0]: invalid type: integer `1`, expected a string at line 1 column 44"},
        {R"([1])", "invalid type: sequence, expected struct JobSpec at line 1 column 2"},
        {R"("x")", "invalid type: string \"x\", expected struct JobSpec at line 1 column 4"},
        {"",
         "parse error at line 1, column 1: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        {R"({"id": "a"} x)",
         "parse error at line 1, column 13: syntax error while parsing value - invalid literal; "
         "last read: '\"a\"} x'; expected end of input"},
        {"{\"id\": \"\xff\"}",
         "parse error at line 1, column 9: syntax error while parsing value - invalid string: "
         "ill-formed UTF-8 byte; last read: '\"\xff'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(json_outcome<rec::Stored>(c.text), c.want);
    }
}

// The JSON loader fills the same kind of tree as the YAML one, so `resolve` and the decoders work
// on both. Numbers keep their source text: 2.50 does not become 2.5.
TEST(DocJson, TreeKeepsDuplicatesAndDepthIsCapped) {
    auto root = doc::json::load(R"({"a": 1, "a": [true, null, "s", 2.50]})");
    ASSERT_OK(root);
    ASSERT_EQ(root->pairs.size(), 2u);
    const auto& items = root->pairs[1].value.items;
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(doc::resolve(items[0]), doc::Type::boolean);
    EXPECT_EQ(items[1].kind, doc::Kind::null);
    EXPECT_EQ(doc::resolve(items[2]), doc::Type::string);
    EXPECT_EQ(items[3].text, "2.50");

    // The 129th bracket is the first beyond the limit. With 129 characters read, the place is
    // column 130, by the same rule as for other JSON marks. The depth allowed is the one YAML has.
    auto deep = doc::json::load(std::string(100000, '[') + std::string(100000, ']'));
    ASSERT_FALSE(deep);
    EXPECT_EQ(deep.error().text(), "recursion limit exceeded at line 1 column 130");
    EXPECT_TRUE(doc::json::load(std::string(128, '[') + std::string(128, ']')));
}

TEST(DocJson, StrictTypes) {
    struct Text {
        std::string s;
    };
    // The same document read both ways: YAML takes a number's source text for a text, JSON does not.
    auto read = [](doc::Dialect d, std::string_view text) {
        // The texts used are valid in both languages, since YAML reads this form of JSON as a flow
        // mapping. A difference in the result thus comes from the dialect and not from the input.
        auto root = d == doc::Dialect::json ? doc::json::load(text) : doc::yaml::load(text);
        EXPECT_TRUE(root);
        std::string s;
        // The dialect travels with the value, next to the tree, and decides how strictly a text
        // field judges a number. The tree itself holds the source text "5" either way.
        auto st = doc::read_struct(doc::Value(*root, d), "T", doc::Unknown::ignore, {doc::required("s", s)});
        return st ? s : st.error().text();
    };
    EXPECT_EQ(read(doc::Dialect::yaml, R"({"s": 5})"), "5");
    EXPECT_EQ(read(doc::Dialect::json, R"({"s": 5})"),
              "s: invalid type: integer `5`, expected a string at line 1 column 9");
    EXPECT_EQ(read(doc::Dialect::json, R"({"s": "5"})"), "5");
}

// Covers texts that would change meaning if written bare: those that look like other types, those
// that start or contain YAML punctuation, and those with blanks at the ends, controls or special
// line breaks.
TEST(DocWrite, YamlScalarsReadBackAsTheSameText) {
    const std::string texts[] = {
        "",
        "plain",
        "with space",
        "true",
        "True",
        "8710",
        "0x1F",
        "1e3",
        ".inf",
        "~",
        "null",
        "on",
        "yes",
        "a: b",
        "a:",
        "#x",
        "a #b",
        "-",
        "- a",
        "? x",
        "[a]",
        "{a}",
        "a,b",
        "*ref",
        "&a",
        "!tag",
        "|",
        ">",
        "'q'",
        "\"q\"",
        "%d",
        "@x",
        "`x`",
        " lead",
        "tail ",
        "a\nb",
        "a\tb",
        "\x01\x7f",
        "back\\slash",
        "é",
        "\u2028",
        "\u0085",
        "\uFEFFx",
        "x\r\n",
        "/usr/local/bin",
        "https://example.com/x?y=1",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        // The scalar is written as the value of a key on one line, so a raw line break in its
        // output would damage the document around it.
        std::string line = "k: " + doc::yaml::scalar(t) + "\n";
        auto root = doc::yaml::load(line);
        ASSERT_OK(root) << " in " << line;
        const auto& v = root->pairs.at(0).value;
        // Comparing the text alone would not be enough: an unquoted `true` also has the text
        // "true" but would come back as a boolean.
        EXPECT_EQ(doc::resolve(v), doc::Type::string);
        EXPECT_EQ(v.text, t);
    }
    // Quotes are added where they are needed and not elsewhere: `mac` stays bare, while `8710`
    // would otherwise read as an integer.
    EXPECT_EQ(doc::yaml::scalar("mac"), "mac");
    EXPECT_EQ(doc::yaml::scalar("8710"), "\"8710\"");
    // Bytes that are not UTF-8 cannot be written in YAML; they read back as U+FFFD.
    EXPECT_EQ(doc::yaml::scalar("a\xff"), "\"a\xEF\xBF\xBD\"");
}

// The text with every byte outside printable ASCII as \xNN, for readable failures.
std::string shown(std::string_view t) {
    std::string out;
    // Bytes are taken as unsigned, because a signed `char` above 0x7F would be negative and print
    // with extra leading digits.
    for (unsigned char c : t) {
        // A backslash is escaped too, as \x5C, so the output cannot confuse a literal backslash
        // with the start of an escape.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", unsigned(c));
            out += buf;
        }
    }
    return out;
}

// Writes `t` in every place the writer puts a text (a key at the start of a line, a value after "k: ", a
// list item; a key before a list and before `[]`) and answers what went wrong on reading it back, or "" when every
// place gives `want`.
std::string written_back(std::string_view t, std::string_view want) {
    doc::yaml::Writer w;
    // The text becomes the key of three entries in one mapping. This works because the loader
    // keeps repeated keys. The item "x" after `t` shows whether the writing of `t` disturbed the
    // line that follows it.
    w.text(t, t).texts(t, {std::string(t), "x"}).texts(t, {});
    auto root = doc::yaml::load(w.str());
    if (!root) return "load: " + root.error().text() + " in " + shown(w.str());
    // The shape is checked before anything is indexed. A badly written key can split a line or
    // swallow the next one, and then the number of pairs or the empty list at the end no longer
    // fits.
    if (root->pairs.size() != 3 || !root->pairs[2].value.is_sequence() || !root->pairs[2].value.items.empty())
        return "pairs in " + shown(w.str());
    // These point into `root`, which outlives the loop below. The key is listed once for each kind
    // of value that follows it.
    std::vector<const doc::Node*> read = {&root->pairs[0].key, &root->pairs[0].value, &root->pairs[1].key,
                                          &root->pairs[2].key};
    const auto& items = root->pairs[1].value.items;
    if (items.size() != 2 || items[1].text != "x") return "list in " + shown(w.str());
    read.push_back(&items[0]);
    // Each place must give both the expected text and the type string, so a word that lost its
    // quotes is caught even if its letters are right.
    for (const doc::Node* n : read)
        if (n->text != want || doc::resolve(*n) != doc::Type::string)
            return "read " + shown(n->text) + " in " + shown(w.str());
    return "";
}

TEST(DocWrite, EveryTextReadsBackInEveryPlace) {
    std::vector<std::string> texts;
    // Puts a piece alone, at the end, at the start, in the middle and after something like a URL,
    // since the need for quotes can depend on the neighbours: `#` opens a comment after a blank
    // but not within a word.
    auto add_around = [&](const std::string& piece) {
        for (const std::string& t : {piece, "a" + piece, piece + "a", "a" + piece + "b", "https://x" + piece})
            texts.push_back(t);
    };
    // C0 controls, DEL, C1 controls with NEL, the line and paragraph separators, the BOM, noncharacters,
    // private use and the astral planes.
    std::vector<char32_t> code_points = {0x7f,   0xa0,   0xad,   0xd7ff,  0xe000,  0xfdd0,  0xfeff,   0xfffd,  0xfffe,
                                         0xffff, 0x2028, 0x2029, 0x10000, 0x1f600, 0x1fffe, 0x10fffd, 0x10ffff};
    for (char32_t c = 0; c < 0x20; ++c)
        code_points.push_back(c);
    for (char32_t c = 0x80; c < 0xa0; ++c)
        code_points.push_back(c);
    // Each code point is tried single and doubled. The list goes right up to the surrogates, with
    // 0xD7FF before and 0xE000 after, but leaves them out because they have no valid UTF-8 form.
    for (char32_t c : code_points) {
        std::string piece;
        utf8::append(piece, c);
        add_around(piece);
        add_around(piece + piece);
    }
    // Plain-scalar traps: indicators and document markers alone, leading, trailing and before a blank.
    for (char c = 0x20; c < 0x7f; ++c) {
        // Three equal characters matter for `-` and `.`, which become the document markers `---`
        // and `...`; the variants below add a blank, a tab or a comment sign behind them.
        const std::string one(1, c), three(3, c);
        add_around(one);
        for (const std::string& t : {three, three + " x", three + "\tx", three + " ", three + " #", one + " a",
                                     "a " + one, one + ":", one + ": b", "a" + one + " b"})
            texts.push_back(t);
        // Together the two loops give all 95 * 95 = 9025 pairs of printable ASCII characters.
        for (char d = 0x20; d < 0x7f; ++d)
            texts.push_back(one + d);
    }
    // Pieces joined at random (a fixed seed, so a failure repeats).
    const std::string pieces[] = {"...",
                                  "---",
                                  " ",
                                  "  ",
                                  "#",
                                  ":",
                                  "-",
                                  "?",
                                  "a",
                                  "\n",
                                  "\r",
                                  "\t",
                                  "\"",
                                  "'",
                                  "\\",
                                  "\xC2\x85",
                                  "\xC2\x91",
                                  "\xEF\xBB\xBF",
                                  "\xEF\xBF\xBE",
                                  "\xF0\x9F\x98\x80",
                                  "%",
                                  "!",
                                  "&",
                                  "*",
                                  "|",
                                  ">",
                                  ",",
                                  "[",
                                  "]",
                                  "{",
                                  "}",
                                  "@",
                                  "`",
                                  "0",
                                  "1",
                                  ".",
                                  "e",
                                  "0x",
                                  "true",
                                  "null",
                                  "~",
                                  "on",
                                  "<<"};
    // `std::mt19937` gives the same sequence on each platform, and the plain remainder below keeps
    // that, whereas the results of the standard distributions may differ between libraries.
    std::mt19937 rng(20240611);
    for (int i = 0; i < 5000; ++i) {
        std::string t;
        // One to six pieces are joined, so single traps and combinations of several both occur.
        for (int n = int(rng() % 6) + 1; n > 0; --n)
            t += pieces[rng() % std::size(pieces)];
        texts.push_back(t);
    }
    // Around the longest key that libyaml takes in the implicit form, plain and with escapes.
    for (std::size_t n : {1022, 1023, 1024, 1025, 5000}) {
        texts.push_back(std::string(n, 'x'));
        // With four characters for each escaped control and two quotes, this comes to n again: n -
        // 10 letters, 8 for the escapes and 2 for the quotes. The length that counts is then that
        // of the written key, not of the text.
        texts.push_back(std::string(n - 10, 'x') + "\x01\x01");
    }
    // Failures are gathered instead of reported one by one, so a single run shows how wide a
    // problem is.
    std::vector<std::string> bad;
    for (const auto& t : texts)
        if (auto what = written_back(t, t); !what.empty()) bad.push_back(shown(t) + ": " + what);

    // Bytes that are not UTF-8 have no YAML form: the writer's contract is that they read back as U+FFFD.
    const std::string invalid[] = {"\xff",
                                   "a\x80"
                                   "b",
                                   "\xC0\xAF",
                                   "\xE2\x82",
                                   "x\xE2\x82",
                                   "\xED\xA0\x80",
                                   "\xF4\x90\x80\x80",
                                   "\xF8\x88\x80\x80\x80",
                                   "... \xff"};
    // The expected text comes from `utf8::lossy`, so the writer must replace ill-formed bytes in
    // the same way and number as that function does.
    for (const auto& t : invalid)
        if (auto what = written_back(t, utf8::lossy(t)); !what.empty()) bad.push_back(shown(t) + ": " + what);

    // At most twenty failures are spelled out; the message still gives the full count.
    std::string first;
    for (std::size_t i = 0; i < bad.size() && i < 20; ++i)
        first += "\n" + bad[i];
    EXPECT_TRUE(bad.empty()) << bad.size() << " of " << texts.size() << " texts do not read back:" << first;
}

// A text alone on its line is the whole document there: "..." would end it and read as no document at all.
TEST(DocWrite, ScalarAloneOnItsLineReadsBack) {
    // Without a key before it, a text stands where document markers, directives and block
    // structure are recognised, which the tests with "k: " do not reach.
    for (const std::string t : {"...", "... x", "---", "--- x", "%YAML", "#", "a: b", "- a"}) {
        SCOPED_TRACE(t);
        auto root = doc::yaml::load(doc::yaml::scalar(t) + "\n");
        ASSERT_OK(root);
        // Shows that the text was not taken for structure: unquoted, `a: b` would load as a
        // mapping and `- a` as a sequence.
        EXPECT_TRUE(root->is_scalar());
        EXPECT_EQ(root->text, t);
    }
}

TEST(DocWrite, YamlWriterLayout) {
    doc::yaml::Writer w;
    w.integer("port", 8710)
        .null("dir")
        .texts("labels", {"mac", "on"})
        .texts("none", {})
        .text("url", "")
        .boolean("b", true);
    // The layout is fixed to the byte. An empty list is written `[]` and an empty text `""`, as
    // both would read as null if left blank. `on` gets quotes although this reader takes it as a
    // text, while readers of YAML 1.1 take it as a boolean.
    EXPECT_EQ(w.str(), "port: 8710\ndir: null\nlabels:\n  - mac\n  - \"on\"\nnone: []\nurl: \"\"\nb: true\n");
}

// The text writer is what the dump of the same tree writes: commas, nesting and empty levels, numbers at
// their limits, and every text escaped or replaced as the dump does it.
TEST(DocWrite, JsonTextIsTheDumpOfTheSameTree) {
    using nlohmann::json;
    struct Case {
        const char* name;
        // A plain function pointer, so the lambdas in the table can capture nothing and work just
        // on the writer passed in.
        void (*write)(doc::json::Writer&);
        json tree;
    };
    // Each row describes one tree twice, as writer calls and as a `json` value. The calls must
    // give keys in ascending byte order, because the dump sorts them and the two outputs are
    // compared as strings.
    const Case cases[] = {
        {"an empty object", [](doc::json::Writer& w) { w.object().end_object(); }, json::object()},
        {"an empty array", [](doc::json::Writer& w) { w.array().end_array(); }, json::array()},
        {"a lone number", [](doc::json::Writer& w) { w.value(-7); }, -7},
        {"members of every kind",
         [](doc::json::Writer& w) {
             // An empty optional is written as null, and lists and maps go in as single members.
             // The smallest 64-bit value is spelled as a subtraction because 9223372036854775808
             // does not fit the signed type before the minus is applied. The byte \xff has to be
             // replaced just as the dump replaces it.
             w.object()
                 .member("a", nullptr)
                 .member("b", true)
                 .member("c", false)
                 .member("d", std::int64_t{-9223372036854775807 - 1})
                 .member("e", std::uint64_t{18446744073709551615u})
                 .member("f", std::optional<std::int64_t>())
                 .member("g", std::optional<std::string>("x"))
                 .member("h", std::vector<std::string>{"1", "2"})
                 .member("i", std::map<std::string, std::string>{{"k", "v"}, {"\xc3\xa9", "\xff"}})
                 .end_object();
         },
         json{{"a", nullptr},
              {"b", true},
              {"c", false},
              {"d", std::int64_t{-9223372036854775807 - 1}},
              {"e", std::uint64_t{18446744073709551615u}},
              {"f", nullptr},
              {"g", "x"},
              {"h", json::array({"1", "2"})},
              {"i", {{"k", "v"}, {"\xc3\xa9", "\xff"}}}}},
        {"nested levels",
         [](doc::json::Writer& w) {
             // The calls build `[[],{"x":[1,{}]},"after"]`. Commas depend on what came before at
             // the same level, so the writer must recall the outer level after an inner one
             // closes.
             w.array().array().end_array().object().key("x").array().value(1).object().end_object().end_array();
             w.end_object().value("after").end_array();
         },
         json::array({json::array(), {{"x", json::array({1, json::object()})}}, "after"})},
        {"a raw part", [](doc::json::Writer& w) { w.object().key("a").raw("[1,2]").member("b", 3).end_object(); },
         json{{"a", {1, 2}}, {"b", 3}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The string is not empty at the start, which shows that the writer appends to what its
        // caller already has and puts no comma or other sign because of it.
        std::string out = "prefix ";
        doc::json::Writer w(out);
        c.write(w);
        EXPECT_EQ(out, "prefix " + doc::json::dump(c.tree));
    }

    // Every single byte, and the ill-formed and well-formed sequences around the edges of UTF-8.
    std::vector<std::string> texts;
    // Runs through all 256 byte values, each between two letters, so both the escapes for controls
    // and the replacement of lone high bytes are met with text on either side.
    for (int b = 0; b < 256; ++b)
        texts.push_back("a" + std::string(1, static_cast<char>(b)) + "z");
    for (const char* t : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "\xe2\x82",
                          "\xf0\x9f\x98", "\xc0\xaf", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xc3\x28",
                          "\x80\x80", "ok \xff\xfe then \"quoted\" \\ and \x01", ""})
        texts.emplace_back(t);
    for (const auto& t : texts) {
        SCOPED_TRACE(::testing::PrintToString(t));
        std::string out;
        // The text serves as key and as value, since both must be escaped alike. The writer is a
        // temporary, and the result stays in `out` after it is gone.
        doc::json::Writer(out).object().member(t, t).end_object();
        EXPECT_EQ(out, doc::json::dump(json{{t, t}}));
    }
}

#ifndef NDEBUG
// The dump sorts an object's keys; the text writer cannot, so a debug build stops a writer used otherwise.
TEST(DocWriteDeathTest, JsonTextRefusesKeysOutOfOrder) {
    // In this style the child process starts the test program anew instead of just forking, which
    // keeps the check dependable when other threads are running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*write)(doc::json::Writer&);
        const char* message;
    };
    // Repeated keys are refused along with descending ones, so the order must strictly ascend. It
    // goes by byte value: "B" is 0x42 and "a" is 0x61, so "B" after "a" is out of order. The last
    // rows cover calls that do not fit the open level: a key in an array, a value without a key,
    // and the wrong closing call.
    const Case cases[] = {
        {"descending", [](doc::json::Writer& w) { w.object().member("b", 1).member("a", 2); }, "key \"a\" after \"b\""},
        {"repeated", [](doc::json::Writer& w) { w.object().member("a", 1).member("a", 2); }, "key \"a\" after \"a\""},
        {"by byte, not by letter", [](doc::json::Writer& w) { w.object().member("a", 1).member("B", 2); },
         "key \"B\" after \"a\""},
        {"a key in an array", [](doc::json::Writer& w) { w.array().key("a"); }, "a key outside an object"},
        {"a value without its key", [](doc::json::Writer& w) { w.object().value(1); }, "without its key"},
        {"an end that does not match", [](doc::json::Writer& w) { w.object().end_array(); }, "does not match"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The block runs in a child process, so the stop ends that child and the loop goes on.
        // `message` is matched as a pattern against what the child printed to standard error, so a
        // part of the full text is enough.
        EXPECT_DEATH(
            {
                std::string out;
                doc::json::Writer w(out);
                c.write(w);
            },
            c.message);
    }
}
#endif

TEST(DocWrite, JsonDumpReplacesInvalidUtf8) {
    // The members are given as `z`, `a` and come out as `a`, `z`, because `nlohmann::json` keeps
    // its keys sorted. The ill-formed byte becomes U+FFFD instead of making the dump throw.
    EXPECT_EQ(doc::json::dump(nlohmann::json{{"z", 1}, {"a", "x\xff"}}), "{\"a\":\"x\xEF\xBF\xBD\",\"z\":1}");
    // `ordered_json` keeps the order of insertion, so `z` stays first; the dump follows the type
    // it is given and does not sort by itself.
    nlohmann::ordered_json o;
    o["z"] = 1;
    o["a"] = "\x01";
    EXPECT_EQ(doc::json::dump(o), "{\"z\":1,\"a\":\"\\u0001\"}");
    // An empty object stays on one line even when an indent of 2 is asked for.
    EXPECT_EQ(doc::json::dump(nlohmann::json::object(), 2), "{}");
}

}  // namespace
}  // namespace tarnwell
