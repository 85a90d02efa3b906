// Job log files: the line format, what each report records, the signals, batches through the report pump,
// calls from several threads at once, and writes the disk cuts short.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>
#include <set>
#include <thread>

#include "support/engine_fixture.hpp"

namespace tarnwell::testing {
namespace {

namespace fs = std::filesystem;
using runner::Report;

// Signed like the stored log_bytes it is compared with. A file that is missing gives -1, which
// differs from the 0 of an empty one.
std::int64_t size_of(const fs::path& p) {
    std::error_code ec;
    auto n = fs::file_size(p, ec);
    return ec ? -1 : static_cast<std::int64_t>(n);
}

class LogsTest : public ::testing::Test {
protected:
    void SetUp() override {
        f.open();
        run = f.make_run({{"build"}});
        job = f.job(run.id, "build");
        // Read once for the whole test. The tests here do not move the fixture's clock, so the
        // lines they log carry this same stamp and can be compared byte for byte.
        stamp = std::to_string(f.clock->wall_ms());
    }
    fs::path log() const { return f.engine->log_path(run.id, job.id); }
    std::string line(std::string_view k, std::string_view text) const {
        return stamp + "\t" + std::string(k) + "\t" + std::string(text) + "\n";
    }

    EngineFixture f;
    store::Run run;
    store::Job job;
    std::string stamp;
};

TEST_F(LogsTest, WritesOneLinePerReportedLine) {
    struct Case {
        std::string name;
        std::vector<Report> reports;
        std::string want;  // what the call appends, with "@" standing for the time stamp
    };
    // Text is split at line feeds, so "x\n" gives the line "x" and an empty one. A problem stays
    // on one line instead: its line feeds become blanks, and "no\nway\n" ends as "no way " with
    // the blank at the end. A kind may be longer than one byte.
    const Case cases[] = {
        {"two lines of one text", {Report::log("o", "a\nb")}, "@\to\ta\n@\to\tb\n"},
        {"a final line feed gives an empty line", {Report::log("w", "x\n")}, "@\tw\tx\n@\tw\t\n"},
        {"an empty text", {Report::log("e", "")}, "@\te\t\n"},
        {"tabs and carriage returns stay", {Report::log("o", "a\tb\rc")}, "@\to\ta\tb\rc\n"},
        {"a problem is one error line", {Report::problem("no\nway\n")}, "@\tx\tno way \n"},
        {"agents' kinds and order kept",
         {Report::log("s", "step one"), Report::warning(), Report::log("\xC3\xA9", "accent")},
         "@\ts\tstep one\n@\t\xC3\xA9\taccent\n"},
    };
    // The cases write to the same log one after another, so the whole file is compared with
    // everything wanted up to now. That also shows that earlier lines are left alone.
    std::string expected;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        f.e().apply_reports(run.id, job.id, c.reports);
        std::string want = c.want;
        // Ends because the stamp consists of digits and brings in no new "@".
        for (std::size_t at; (at = want.find('@')) != std::string::npos;)
            want.replace(at, 1, stamp);
        expected += want;
        EXPECT_EQ(read_file(log()), expected);
        EXPECT_EQ(f.store().job(job.id)->log_bytes, size_of(log()));
    }
    EXPECT_TRUE(f.e().loops().local().log_open(job.id));
}

TEST_F(LogsTest, RecordsStepsSummariesProblemsLabelsAndWarnings) {
    // For steps, summaries and labels the last report of a call counts, for problems the first.
    // The second call shows that this also holds between calls: "third" does not replace "broke",
    // and its warning is added to the two before.
    f.e().apply_reports(run.id, job.id,
                        {Report::step(0, "build"), Report::summary("first"), Report::problem("broke"),
                         Report::warning(), Report::warning(), Report::label("1.0"), Report::step(2, "test"),
                         Report::summary("second"), Report::problem("later"), Report::label("1.1")});
    f.e().apply_reports(run.id, job.id, {Report::problem("third"), Report::warning()});
    auto j = f.store().job(job.id);
    ASSERT_TRUE(j);
    EXPECT_EQ(j->step_index, 2);
    EXPECT_EQ(j->summary, "second");
    EXPECT_EQ(j->problem, "broke") << "the first problem wins";
    EXPECT_EQ(j->warnings, 3);
    EXPECT_EQ(f.store().run(run.id)->label, "1.1");
    // Every problem is written, even those the store did not keep.
    EXPECT_EQ(read_file(log()), line("x", "broke") + line("x", "later") + line("x", "third"));
}

TEST_F(LogsTest, BumpsTheLogSignalForLinesAndTheChangeSequenceForRecords) {
    struct Case {
        std::string name;
        std::vector<Report> reports;
        int log_bumps, change_bumps;
        bool writes;
    };
    // Each signal moves at most once per call, however many reports ask for it: three lines from
    // two reports still give 1. Warnings alone move neither signal.
    const Case cases[] = {
        {"warnings only", {Report::warning(), Report::warning()}, 0, 0, false},
        {"steps and labels only", {Report::step(0, "a"), Report::label("x"), Report::step(1, "b")}, 0, 1, false},
        {"summary only", {Report::summary("s")}, 0, 1, false},
        {"log lines only", {Report::log("o", "a"), Report::log("o", "b\nc")}, 1, 0, true},
        {"a problem is both", {Report::problem("p")}, 1, 1, true},
        {"nothing", {}, 0, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Closed before the file is removed. A log still open would go on writing into the removed
        // file, and the check for a new one would fail.
        f.e().loops().local().close_log(job.id);
        fs::remove(log());
        auto logs = f.e().log_signal().value();
        auto changes = f.e().changes().value();
        f.e().apply_reports(run.id, job.id, c.reports);
        EXPECT_EQ(f.e().log_signal().value(), logs + c.log_bumps);
        EXPECT_EQ(f.e().changes().value(), changes + c.change_bumps);
        EXPECT_EQ(fs::exists(log()), c.writes);
        EXPECT_EQ(f.e().loops().local().log_open(job.id), c.writes);
    }
}

TEST_F(LogsTest, AClosedLogIsAppendedToAfterARetry) {
    f.e().apply_reports(run.id, job.id, {Report::log("o", "first attempt")});
    f.e().loops().local().close_log(job.id);
    EXPECT_FALSE(f.e().loops().local().log_open(job.id));
    f.e().loops().local().close_log(job.id);  // closing twice is harmless
    // Opens the file again by itself and adds to its end, so the lines of the first attempt
    // survive. The stored size covers both attempts.
    f.e().apply_reports(run.id, job.id, {Report::log("o", "second attempt")});
    EXPECT_EQ(read_file(log()), line("o", "first attempt") + line("o", "second attempt"));
    EXPECT_EQ(f.store().job(job.id)->log_bytes, size_of(log()));
}

TEST_F(LogsTest, AFolderThatCannotBeMadeLosesThatCallOnly) {
    // A file where the run's log folder belongs.
    fs::create_directories(f.data / "logs");
    // The temporary stream closes at the end of the statement, leaving a plain file where a folder
    // of that name is needed.
    std::ofstream(f.data / "logs" / std::to_string(run.id)) << "in the way";
    auto logs = f.e().log_signal().value();
    f.e().apply_reports(run.id, job.id, {Report::log("o", "lost")});
    EXPECT_EQ(f.e().log_signal().value(), logs + 1) << "bumped even when the file could not be opened";
    EXPECT_FALSE(f.e().loops().local().log_open(job.id));
    EXPECT_EQ(f.store().job(job.id)->log_bytes, 0);

    fs::remove(f.data / "logs" / std::to_string(run.id));
    // The failed opening is not remembered: with the obstacle gone, the next call makes the folder
    // and the file. The lost line does not come back.
    f.e().apply_reports(run.id, job.id, {Report::log("o", "kept")});
    EXPECT_EQ(read_file(log()), line("o", "kept"));
}

TEST_F(LogsTest, ThePumpAppliesAtMostFiveHundredReportsPerCall) {
    auto [sink, rx] = runner::Sink::open({});
    // All reports are queued before the pump starts, so it finds full batches: 1234 = 500 + 500 +
    // 234.
    for (int i = 0; i < 1234; ++i)
        sink->send(Report::log("o", "line " + std::to_string(i)));
    sink.reset();  // the channel closes; the pump drains it and ends
    std::vector<std::size_t> sizes;
    auto logs = f.e().log_signal().value();
    auto apply = [&](std::vector<Report>&& batch) {
        sizes.push_back(batch.size());
        f.e().apply_reports(run.id, job.id, std::move(batch));
    };
    f.run(runner::report_pump(std::move(rx), apply));
    EXPECT_EQ(sizes, (std::vector<std::size_t>{500, 500, 234}));
    EXPECT_EQ(f.e().log_signal().value(), logs + 3) << "one write and one bump per batch";
    auto text = read_file(log());
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1234);
    EXPECT_TRUE(text.ends_with("\to\tline 1233\n"));
    EXPECT_EQ(f.store().job(job.id)->log_bytes, size_of(log()));
}

// Each of the 4 threads makes 40 calls, and each call writes 25 lines with the same text, such as
// "2-17". In the file those 25 must stand together, which the loop below checks by counting equal
// neighbours.
TEST_F(LogsTest, LinesOfOneCallAreNeverInterleavedWithAnother) {
    constexpr int kThreads = 4, kCalls = 40, kLines = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int c = 0; c < kCalls; ++c) {
                std::string text;
                // Line feeds go between the lines and not after the last one, which would add an
                // empty line to the block.
                for (int l = 0; l < kLines; ++l)
                    text += (l ? "\n" : "") + std::to_string(t) + "-" + std::to_string(c);
                f.e().apply_reports(run.id, job.id, {Report::log("o", text)});
            }
        });
    }
    for (auto& th : threads)
        th.join();
    std::ifstream in(log());
    std::string row, current;
    int run_length = 0;
    std::set<std::string> seen;
    while (std::getline(in, row)) {
        auto text = row.substr(row.rfind('\t') + 1);
        if (text != current) {
            // A change of text ends a block, which must then have its full 25 lines. The very
            // first row has no block before it, hence the check for an empty current.
            ASSERT_TRUE(current.empty() || run_length == kLines) << current << " was cut after " << run_length;
            // A text seen before means that one call's lines were split into two places.
            ASSERT_TRUE(seen.insert(text).second) << text << " came back later";
            current = text;
            run_length = 0;
        }
        ++run_length;
    }
    // No other text follows the last block, so the loop never checks its length.
    EXPECT_EQ(run_length, kLines);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kCalls));
    EXPECT_EQ(f.store().job(job.id)->log_bytes, size_of(log()));
}

// Lets this process's writes reach only `limit` bytes into any file, as a disk that fills up there would,
// until it goes out of scope. A write that crosses the limit stops short at it; one that starts there fails
// with EFBIG (SIGXFSZ, which would end the process instead, is ignored meanwhile).
class FileSizeLimit {
public:
    // The signal is ignored before the limit takes effect, and the destructor goes the other way
    // round, so no write meets the limit with the signal's default in force.
    explicit FileSizeLimit(std::int64_t limit) {
        old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        // Only the soft limit is lowered. The hard one keeps its value, so an ordinary process may
        // raise the soft limit again in the destructor.
        rlimit now = old_;
        now.rlim_cur = static_cast<rlim_t>(limit);
        set_ = ::setrlimit(RLIMIT_FSIZE, &now) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        ::signal(SIGXFSZ, old_handler_);
    }
    // A copy would restore the limit and the handler a second time, at its own end.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    bool set() const { return set_; }

private:
    rlimit old_{};
    sighandler_t old_handler_ = SIG_DFL;
    bool set_ = false;
};

TEST_F(LogsTest, AWriteThatFailsIsCutBackToTheLastWholeLineAndBecomesTheProblem) {
    struct Case {
        std::string key;
        std::int64_t room;  // bytes the file may still grow by
    };
    // The first of the two lost lines has 40 characters of text alone. With 25 bytes of room the
    // write breaks off inside it; with 0 it fails before its first byte.
    const Case cases[] = {{"stops-short", 25}, {"fails-outright", 0}};
    auto more = f.make_run({{"stops-short"}, {"fails-outright"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        const auto victim = f.job(more.id, c.key);
        const auto path = f.e().log_path(more.id, victim.id);
        // A large first line puts the limit far past the store's own files, whose writes in the same call
        // must still go through.
        f.e().apply_reports(more.id, victim.id, {Report::log("o", std::string(std::size_t{2} << 20, 'a'))});
        // 2 MiB of text plus the stamp and kind: the part that must come through both failures
        // unchanged.
        const std::string before = read_file(path);
        // What follows the first line, which is too long to show in a failure.
        const auto after_first = [&] {
            auto text = read_file(path);
            EXPECT_EQ(text.compare(0, before.size(), before), 0) << "the first line is kept whole";
            return text.substr(std::min(before.size(), text.size()));
        };
        // The limit holds for the whole process, so the files beside the log must stay well below
        // it. More than 1 MiB of distance leaves the store room to record the problem in the same
        // call.
        for (const auto& store_file : fs::directory_iterator(f.data)) {
            if (store_file.is_regular_file()) {
                ASSERT_LT(size_of(store_file.path()) + (1 << 20), size_of(path)) << store_file.path();
            }
        }
        auto changes = f.e().changes().value();
        {
            // The limit ends with this block, so just the one call runs under it and the checks
            // and the next report do not.
            FileSizeLimit limit(size_of(path) + c.room);
            ASSERT_TRUE(limit.set());
            f.e().apply_reports(more.id, victim.id,
                                {Report::log("o", "a line longer than the room that is left\nand one more")});
        }
        EXPECT_EQ(after_first(), "") << "nothing of the lost lines stays";
        auto stored = f.store().job(victim.id);
        ASSERT_TRUE(stored);
        // 27 is EFBIG on Linux, the error for a write that starts at the limit. Both cases give
        // the same text, so the write that stopped short was tried again or reported alike.
        EXPECT_EQ(stored->problem, "the job's log could not be written: File too large (os error 27)");
        EXPECT_EQ(stored->log_bytes, size_of(path));
        // Log lines alone leave this sequence as it is; it moves here because a problem was
        // recorded on the job.
        EXPECT_GT(f.e().changes().value(), changes);

        // The log still works after the failure. Had a piece of the lost line stayed, "passed"
        // would be glued to its end and the comparison would fail.
        f.e().apply_reports(more.id, victim.id, {Report::log("e", "passed")});
        EXPECT_EQ(after_first(), line("e", "passed")) << "the next line starts a line of its own";
        EXPECT_EQ(f.store().job(victim.id)->log_bytes, size_of(path));
    }
}

}  // namespace
}  // namespace tarnwell::testing
