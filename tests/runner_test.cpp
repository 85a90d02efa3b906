#include "runner/runner.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "base/clock.hpp"
#include "base/runtime.hpp"
#include "support/children.hpp"
#include "support/reports.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace tarnwell::runner {

void PrintTo(Outcome o, std::ostream* os) {
    *os << as_str(o);
}

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::gone;
using testing::pid_in;
using testing::read_file;
using testing::state_of;
using testing::TempDir;
using testing::wait_until;

using testing::describe;

// A step's script line that waits until the test has made the file `name` in the harness's folder (HOME).
std::string wait_for(const std::string& name) {
    return "until [ -e \"$HOME/" + name + "\" ]; do sleep 0.01; done";
}

// One job's steps on a real runtime, with the report pump collecting into memory. The time limit runs on
// a clock that only the test moves.
class Harness {
public:
    TempDir tmp;
    Runtime rt{2, 2};
    fs::path workspace = tmp / "work";
    fs::path scripts = tmp / "scripts";
    fs::path pidfile = tmp / "pid";
    std::map<std::string, std::string> env{{"PATH", "/usr/bin:/bin"}};
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    StepTimes times{.tick = 20ms, .grace = 300ms, .drain = 200ms, .minute = 60s, .clock = clock};
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Sink> sink;
    Receiver rx;

    Harness() {
        fs::create_directories(workspace);
        env["HOME"] = tmp.path().string();
        env["PIDFILE"] = pidfile.string();
        env["SCRIPTS"] = scripts.string();
        rt.start();
    }
    ~Harness() { rt.stop(); }

    void open(const std::vector<std::string>& mask = {}, QueueLimits limits = {}) {
        std::tie(sink, rx) = Sink::open(mask, limits);
    }
    void start(std::vector<model::StepSpec> steps, std::uint32_t timeout_min = 30) {
        steps_ = asio::co_spawn(
            rt.strand(),
            run_steps(rt.pool(), workspace, scripts, std::move(steps), env, timeout_min, cancel, sink, times),
            asio::use_future);
    }
    void start_pump() {
        pump_ = asio::co_spawn(rt.strand(),
                               report_pump(std::move(rx),
                                           [this](std::vector<Report>&& batch) {
                                               std::lock_guard lock(mu_);
                                               for (auto& r : batch)
                                                   got_.push_back(std::move(r));
                                           }),
                               asio::use_future);
    }
    bool steps_done() const { return steps_.wait_for(0s) == std::future_status::ready; }
    // Lets a step that waits for `name` (see wait_for) go on.
    void touch(const std::string& name) const { tmp.write(name, ""); }
    // Waits for the steps, lets go of the Sink and waits for the pump to have applied everything.
    Outcome finish() {
        if (steps_.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the steps did not end";
            std::abort();
        }
        Outcome o = steps_.get();
        sink.reset();
        if (pump_.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the report pump did not end";
            std::abort();
        }
        pump_.get();
        return o;
    }
    Outcome run(std::vector<model::StepSpec> steps, std::uint32_t timeout_min = 30) {
        open();
        start_pump();
        start(std::move(steps), timeout_min);
        return finish();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        std::vector<std::string> out;
        for (const auto& r : got_)
            out.push_back(describe(r));
        return out;
    }
    std::vector<Report> reports() const {
        std::lock_guard lock(mu_);
        return got_;
    }
    bool saw(const std::string& line) const {
        auto l = lines();
        return std::ranges::find(l, line) != l.end();
    }

private:
    std::future<Outcome> steps_;
    std::future<void> pump_;
    mutable std::mutex mu_;
    std::vector<Report> got_;
};

using Lines = std::vector<std::string>;

TEST(RunSteps, RunsEachStepAsAScriptAndReportsHowItEnded) {
    struct Case {
        std::string name;
        std::vector<model::StepSpec> steps;
        Outcome want;
        Lines lines;
    };
    const Case cases[] = {
        {"two steps pass",
         {{"one", "echo hi"}, {"two", "printf 'no newline'"}},
         Outcome::success,
         {"step 0:one", "s:one", "o:hi", "step 1:two", "s:two", "o:no newline"}},
        {"no steps", {}, Outcome::success, {}},
        {"empty script", {{"empty", ""}}, Outcome::success, {"step 0:empty", "s:empty"}},
        {"standard error is output too",
         {{"err", "echo oops >&2"}},
         Outcome::success,
         {"step 0:err", "s:err", "o:oops"}},
        {"pipefail",
         {{"pipe", "false | true\necho after"}, {"never", "echo never"}},
         Outcome::failed,
         {"step 0:pipe", "s:pipe", "x:step 'pipe' failed (exit code 1)"}},
        {"exit code",
         {{"a", "echo first"}, {"b", "exit 3"}, {"c", "echo never"}},
         Outcome::failed,
         {"step 0:a", "s:a", "o:first", "step 1:b", "s:b", "x:step 'b' failed (exit code 3)"}},
        {"signal",
         {{"sig", "kill -9 $$"}},
         Outcome::failed,
         {"step 0:sig", "s:sig", "x:step 'sig' failed (killed by a signal)"}},
        {"standard input is closed", {{"in", "read x || echo eof"}}, Outcome::success, {"step 0:in", "s:in", "o:eof"}},
        {"a finished step's script is gone",
         {{"a", "true"}, {"b", "test ! -e \"$SCRIPTS/step-0.sh\" && echo gone; cd \"$SCRIPTS\" && ls -- *.sh"}},
         Outcome::success,
         {"step 0:a", "s:a", "step 1:b", "s:b", "o:gone", "o:step-1.sh"}},
        {"service messages",
         {{"svc", "echo \"##teamcity[buildNumber '42']\"; echo \"##teamcity[message text='hm' status='WARNING']\""}},
         Outcome::success,
         {"step 0:svc", "s:svc", "label:42", "warning", "w:hm"}},
        {"interpreter missing",
         {{"bad", "#!/nonexistent/interpreter\necho x"}},
         Outcome::failed,
         {"step 0:bad", "s:bad", "x:could not start the step: No such file or directory (os error 2)"}},
        {"a one-byte '#' runs under bash", {{"hash", "#"}}, Outcome::success, {"step 0:hash", "s:hash"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        EXPECT_EQ(h.run(c.steps), c.want);
        EXPECT_EQ(h.lines(), c.lines);
        EXPECT_FALSE(fs::exists(h.scripts / "step-0.sh"));
    }
}

TEST(RunSteps, ScriptsTheirOwnWay) {
    Harness h;
    // A "#!" script is started as itself; any other runs under bash with -e and pipefail. Both scripts get
    // a final line feed (0a) although their texts have none.
    auto outcome = h.run({{"shebang", "#!/bin/sh\necho \"$0\"\ntail -c 1 \"$0\" | od -An -tx1"},
                          {"bash",
                           "test -n \"$BASH_VERSION\" && echo bash; case $- in *e*) echo errexit;; esac; "
                           "case $SHELLOPTS in *pipefail*) echo pipefail;; esac; "
                           "tail -c 1 \"$SCRIPTS/step-1.sh\" | od -An -tx1"}});
    EXPECT_EQ(outcome, Outcome::success);
    EXPECT_EQ(h.lines(), (Lines{"step 0:shebang", "s:shebang", "o:" + (h.scripts / "step-0.sh").string(), "o: 0a",
                                "step 1:bash", "s:bash", "o:bash", "o:errexit", "o:pipefail", "o: 0a"}));
}

TEST(RunSteps, StepsSeeOnlyTheirEnvironmentInTheWorkspaceAndTheirOwnGroup) {
    ::setenv("TW_ENGINE_ONLY", "leak", 1);
    Harness h;
    h.env["JOB_VAR"] = "job value";
    auto outcome = h.run({{"env",
                           "echo \"[${TW_ENGINE_ONLY-unset}] [$JOB_VAR]\"; pwd; "
                           "echo \"$$ $(cut -d' ' -f5 /proc/$$/stat)\""}});
    ::unsetenv("TW_ENGINE_ONLY");
    EXPECT_EQ(outcome, Outcome::success);
    auto lines = h.lines();
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[2], "o:[unset] [job value]");
    EXPECT_EQ(lines[3], "o:" + h.workspace.string());
    std::istringstream ids(lines[4].substr(2));
    pid_t pid = 0, group = -1;
    ids >> pid >> group;
    EXPECT_EQ(pid, group);
    EXPECT_NE(group, ::getpgrp());
}

TEST(RunSteps, ScriptFolderThatCannotBeMade) {
    Harness h;
    h.tmp.write("file", "x");
    h.scripts = h.tmp / "file/sub";
    EXPECT_EQ(h.run({{"a", "echo never"}}), Outcome::failed);
    EXPECT_EQ(h.lines(), (Lines{"x:cannot create " + h.scripts.string() + ": Not a directory (os error 20)"}));
}

TEST(RunSteps, CancelStopsTheStepAndItsGroup) {
    struct Case {
        std::string name, script;
    };
    const Case cases[] = {
        {"polite", "sleep 1000 & echo $! > \"$PIDFILE\"; echo started; wait"},
        {"exits 0 on SIGTERM", "trap 'exit 0' TERM; sleep 1000 & echo $! > \"$PIDFILE\"; echo started; wait"},
        // Ignoring SIGTERM (the background process inherits it): SIGKILL after the grace.
        {"ignores SIGTERM",
         "trap '' TERM; sleep 1000 & echo $! > \"$PIDFILE\"; echo started; while :; do sleep 0.05; done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.open();
        h.start_pump();
        h.start({{"first", "echo one"}, {"long", c.script}, {"after", "echo never"}});
        ASSERT_TRUE(wait_until([&] { return h.saw("o:started"); }));
        const pid_t background = pid_in(h.pidfile);
        h.cancel->store(true, std::memory_order_release);
        EXPECT_EQ(h.finish(), Outcome::cancelled);
        EXPECT_EQ(h.lines(),
                  (Lines{"step 0:first", "s:first", "o:one", "step 1:long", "s:long", "o:started", "x:cancelled"}));
        EXPECT_TRUE(gone(background));
    }
}

TEST(RunSteps, TimeLimitStopsTheStepThatRunsOver) {
    Harness h;
    h.open();
    h.start_pump();
    // One minute for all three steps: 40 s of it pass while the first runs, the rest while the third does.
    h.start({{"a", wait_for("a-done")}, {"b", "true"}, {"c", "sleep 1000 & echo $! > \"$PIDFILE\"; echo third; wait"}},
            1);
    ASSERT_TRUE(wait_until([&] { return h.saw("s:a"); }));
    h.clock->advance(40s);
    h.touch("a-done");
    ASSERT_TRUE(wait_until([&] { return h.saw("o:third"); }));
    EXPECT_FALSE(h.steps_done());
    h.clock->advance(20s);
    EXPECT_EQ(h.finish(), Outcome::timed_out);
    EXPECT_EQ(h.lines(), (Lines{"step 0:a", "s:a", "step 1:b", "s:b", "step 2:c", "s:c", "o:third",
                                "x:stopped: the job ran longer than 1 min"}));
    EXPECT_TRUE(gone(pid_in(h.pidfile)));
}

TEST(RunSteps, TheLongestTimeLimitDoesNotOverflowTheClock) {
    // On the machine's clock: a deadline that overflowed into the past stops the job before its step.
    Harness h;
    h.times.clock = nullptr;
    EXPECT_EQ(h.run({{"step", "echo ran"}}, 4294967295u), Outcome::success);
    EXPECT_TRUE(h.saw("o:ran"));

    const auto now = MonotonicTime::now();
    EXPECT_EQ(deadline_after(now, 4294967295u, 60s), Clock::Instant::max());
    EXPECT_EQ(deadline_after(now, 1, 60s), now + 60s);
    EXPECT_EQ(deadline_after(now, 0, 60s), now);
    EXPECT_EQ(deadline_after(Clock::Instant::max() - 1min, 2, 60s), Clock::Instant::max());
}

// The tick looks only while a step runs. A cancel, or the end of the time limit, that comes before a step
// begins must keep that step from ever starting: with an hour's tick only the look before each step can
// see them here.
TEST(RunSteps, NoStepStartsOnceTheJobIsCancelledOrOutOfTime) {
    struct Case {
        std::string name;
        bool before_the_first;  // else while the first step ends
        std::function<void(Harness&)> stop;
        Outcome want;
        Lines lines;
    };
    const auto cancel = [](Harness& h) { h.cancel->store(true, std::memory_order_release); };
    const Case cases[] = {
        {"cancelled before the first step", true, cancel, Outcome::cancelled, {"x:cancelled"}},
        {"cancelled between steps",
         false,
         cancel,
         Outcome::cancelled,
         {"step 0:build", "s:build", "o:built", "x:cancelled"}},
        {"out of time between steps",
         false,
         [](Harness& h) { h.clock->advance(1min); },
         Outcome::timed_out,
         {"step 0:build", "s:build", "o:built", "x:stopped: the job ran longer than 1 min"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.times.tick = 1h;
        h.open();
        h.start_pump();
        if (c.before_the_first) c.stop(h);
        h.start({{"build", "echo built; " + wait_for("go")}, {"publish", "echo published"}}, 1);
        if (!c.before_the_first) {
            ASSERT_TRUE(wait_until([&] { return h.saw("o:built"); }));
            c.stop(h);
        }
        h.touch("go");
        EXPECT_EQ(h.finish(), c.want);
        EXPECT_EQ(h.lines(), c.lines);
    }
}

// While a step runs its process group is recorded in the script folder, so that an engine started after
// this one was killed can still end it; the record goes when the step has ended, however it ended.
TEST(RunSteps, ARunningStepsGroupIsRecordedUntilTheStepEnds) {
    struct Case {
        std::string name, after;
        bool cancel;
        Outcome want;
    };
    const Case cases[] = {
        {"passes", "", false, Outcome::success},
        {"fails", "exit 3", false, Outcome::failed},
        {"cancelled", "", true, Outcome::cancelled},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.open();
        h.start_pump();
        // The step tells its own id and start time (field 22 of its stat line; bash's name has no blank).
        h.start({{"step",
                  "echo \"$$ $(cut -d' ' -f22 /proc/$$/stat)\" > \"$HOME/ident.new\"; mv \"$HOME/ident.new\" "
                  "\"$HOME/ident\"; " +
                      wait_for("go") + "\n" + c.after}});
        ASSERT_TRUE(wait_until([&] { return fs::exists(h.tmp / "ident"); }));
        std::istringstream ident(read_file(h.tmp / "ident"));
        StepGroup told;
        ident >> told.pgid >> told.started;
        ASSERT_GT(told.pgid, 0);
        EXPECT_EQ(group_of(told.pgid), told);
        ASSERT_TRUE(wait_until([&] { return recorded_group(h.scripts).has_value(); }));
        EXPECT_EQ(recorded_group(h.scripts), told);
        if (c.cancel) {
            h.cancel->store(true, std::memory_order_release);
        } else {
            h.touch("go");
        }
        EXPECT_EQ(h.finish(), c.want);
        EXPECT_FALSE(recorded_group(h.scripts));
        EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(h.scripts), fs::directory_iterator()),
                  std::vector<fs::path>{});
    }
}

// Something a step leaves running may hold its pipe open for ever: the steps still end, the pump still
// ends, and nothing arrives after the steps returned.
TEST(RunSteps, ABackgroundProcessHoldingThePipeDoesNotHoldTheJob) {
    Harness h;
    h.open();
    h.start_pump();
    // The step ends only once its line has arrived, so the order below never depends on whether its reader
    // ran before the drain gave up on it.
    h.start({{"bg", "sleep 1000 & echo $! > \"$PIDFILE\"; echo early; " + wait_for("seen")}, {"next", "echo second"}});
    ASSERT_TRUE(wait_until([&] { return h.saw("o:early"); }));
    h.touch("seen");
    EXPECT_EQ(h.finish(), Outcome::success);
    const pid_t background = pid_in(h.pidfile);
    const char state = state_of(background);
    EXPECT_TRUE(state != 0 && state != 'Z') << "the background process should still run";
    EXPECT_EQ(h.lines(), (Lines{"step 0:bg", "s:bg", "o:early", "step 1:next", "s:next", "o:second"}));
    ::kill(background, SIGKILL);
    EXPECT_TRUE(gone(background));
}

TEST(RunSteps, SecretsAreMaskedAlsoAcrossTheLineLimit) {
    Harness h;
    const std::string secret = "pa55word-of-the-job";
    h.env["TOKEN"] = secret;
    h.open({secret});
    h.start_pump();
    // The secret straddles the 16384th byte of a long line, and is printed plainly and in an error.
    h.start({{"leak",
              "head -c 16380 /dev/zero | tr '\\0' a; echo \"$TOKEN and more\"; echo \"plain $TOKEN\"; "
              "exit 2"},
             {"never", "echo never"}});
    EXPECT_EQ(h.finish(), Outcome::failed);
    std::string all;
    for (const auto& r : h.reports())
        all += r.text + "\n";
    EXPECT_EQ(all.find("pa55w"), std::string::npos);
    EXPECT_EQ(all.find("of-the-job"), std::string::npos);
    EXPECT_NE(all.find("plain \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2"),
              std::string::npos);
}

// A secret that decoding makes: one holding U+FFFD (a binary value that reached the engine as lossy text)
// printed with a stray byte in its place, and one that ends in a stray byte printed with another, on lines
// that put them before, across and after the 16384th byte.
TEST(RunSteps, SecretsThatDecodingMakesAreMasked) {
    Harness h;
    h.open({"k3y-\xEF\xBF\xBD-part", "s3cr3t-b1n\xC3"});
    h.start_pump();
    std::string script;
    for (int pad : {0, 16384 - 13, 16384 - 10, 16384 - 6, 16384 - 4, 16384 - 1, 16384}) {
        const std::string head = pad == 0 ? "" : "head -c " + std::to_string(pad) + " /dev/zero | tr '\\0' a; ";
        script += head + "printf 'k3y-\\377-part and more\\n'; ";
        script += head + "printf 's3cr3t-b1n\\376 and more\\n'; ";
    }
    h.start({{"leak", script + "printf \"##teamcity[buildStatus text='k3y-\\377-part']\\n\""}});
    EXPECT_EQ(h.finish(), Outcome::success);
    std::string all;
    std::size_t masks = 0;
    const std::string mask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
    for (const auto& r : h.reports()) {
        all += r.text + "\n";
        for (auto at = r.text.find(mask); at != std::string::npos; at = r.text.find(mask, at + 1))
            ++masks;
    }
    for (const char* part : {"k3y", "part", "s3cr3t", "b1n"})
        EXPECT_EQ(all.find(part), std::string::npos) << part;
    EXPECT_EQ(masks, 15u);
}

TEST(Sink, MasksRemarksErrorsAndReportsItIsGivenWhole) {
    Harness h;
    h.open({"  topsecret-value  ", "line-one-secret\rline-two-secret"});
    h.sink->say("remark topsecret-value");
    h.sink->error(std::string_view("error topsecret-value"));
    h.sink->error(std::string("output cut at a carriage return: line-two-secret"));
    h.sink->output("##teamcity[buildProblem description='topsecret-value']");
    h.sink->send(Report::problem("given whole topsecret-value"));
    h.start_pump();
    h.start({});
    h.finish();
    const std::string mask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
    EXPECT_EQ(h.lines(), (Lines{"e:remark " + mask, "x:error " + mask, "x:output cut at a carriage return: " + mask,
                                "problem:" + mask, "problem:given whole " + mask}));
}

// Whether the pipe on a process's standard output is full, looked at through /proc (opened for reading,
// never read) so the test sees it without taking from it.
bool pipe_full(pid_t pid) {
    const int fd = ::open(("/proc/" + std::to_string(pid) + "/fd/1").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    int held = 0;
    ::ioctl(fd, FIONREAD, &held);
    const int size = ::fcntl(fd, F_GETPIPE_SZ);
    ::close(fd);
    // Writes leave the last page of each write partly empty, so "full" is most of it.
    return size > 0 && held >= size / 4 * 3;
}

bool blocked_in_write(pid_t pid) {
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/syscall"));
    long nr = -1;
    in >> nr;
    return nr == SYS_write;
}

// A flood of output fills the channel up to its bound, then the pipe, then the step waits in write; once
// the pump runs again every line arrives, in order.
TEST(ReportChannel, FloodsWaitInsteadOfGrowing) {
    struct Case {
        std::string name, script;
        QueueLimits limits;
        std::size_t most_pending;  // the bound plus one reader's batch of lines
        bool endless;
    };
    constexpr std::size_t kBatchBytes = kReadSize * kReadsPerBatch;
    const Case cases[] = {
        {"by count", "echo $$ > \"$PIDFILE\"; exec seq 1 600000", {.reports = 64}, 64 + kBatchBytes / 2, false},
        {"by bytes",
         "echo $$ > \"$PIDFILE\"; exec yes \"$(head -c 1000 /dev/zero | tr '\\0' x)\"",
         {.reports = 1'000'000, .bytes = 64 << 10},
         (64 << 10) / 1000 + kBatchBytes / 1000 + 2,
         true},
        {"yes", "echo $$ > \"$PIDFILE\"; exec yes", {.reports = 100}, 100 + kBatchBytes / 2, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.open({}, c.limits);
        h.start({{"flood", c.script}});
        const pid_t pid = pid_in(h.pidfile);
        // The reader has stopped taking from the pipe: it is full and the step waits in write.
        ASSERT_TRUE(wait_until([&] { return pipe_full(pid) && blocked_in_write(pid); }));
        EXPECT_FALSE(h.steps_done());
        EXPECT_GE(h.rx.pending(), std::min<std::size_t>(c.limits.reports, 2));
        EXPECT_LE(h.rx.pending(), c.most_pending);
        // The runner's own remarks do not wait.
        h.sink->say("still here");
        h.start_pump();
        if (c.endless) {
            // A hundred thousand lines through the sanitised pump on a busy machine: the limit is generous.
            ASSERT_TRUE(wait_until([&] { return h.lines().size() > 3 * c.most_pending; }, std::chrono::seconds(120)));
            h.cancel->store(true, std::memory_order_release);
            EXPECT_EQ(h.finish(), Outcome::cancelled);
            continue;
        }
        EXPECT_EQ(h.finish(), Outcome::success);
        auto reports = h.reports();
        ASSERT_EQ(reports.size(), 600000u + 3);
        EXPECT_EQ(describe(reports[0]), "step 0:flood");
        EXPECT_EQ(describe(reports[1]), "s:flood");
        std::size_t n = 0;
        bool in_order = true, remark = false;
        for (std::size_t i = 2; i < reports.size(); ++i) {
            if (describe(reports[i]) == "e:still here") {
                remark = true;
                continue;
            }
            in_order = in_order && reports[i].text == std::to_string(++n);
        }
        EXPECT_TRUE(in_order);
        EXPECT_TRUE(remark);
        EXPECT_EQ(n, 600000u);
    }
}

TEST(FreeGb, MeasuresTheNearestExistingFolder) {
    TempDir t;
    auto here = free_gb(t.path());
    ASSERT_TRUE(here);
    EXPECT_EQ(free_gb(t / "not/yet/made"), here);
    EXPECT_TRUE(free_gb(fs::path("relative/missing")));
}

}  // namespace
}  // namespace tarnwell::runner
