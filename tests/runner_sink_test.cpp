#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "runner/runner.hpp"
#include "support/reports.hpp"

// Its own namespace: a unity build compiles this file beside its neighbours.
namespace tarnwell::runner::sink_cases {
namespace {

namespace asio = boost::asio;
using testing::describe;

const std::string M(secrets::Masker::kMask);

// Everything a Sink made with `mask` reports while an output reader takes `stream` from a pipe; a thread
// writes the stream and closes the pipe. The receiver takes batches of `max` (`joined` as given), whose sizes
// in lines go to `sizes` when given.
std::vector<Report> read_through_sink(const std::string& stream, const std::vector<std::string>& mask,
                                      std::size_t max = kBatch, bool joined = false,
                                      std::vector<std::size_t>* sizes = nullptr) {
    asio::io_context io;
    auto [sink, rx] = Sink::open(mask, QueueLimits{.reports = 1u << 30, .bytes = std::size_t{1} << 34});
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([&, fd = fds[1]] {
        for (std::size_t at = 0; at < stream.size();) {
            const ssize_t n = ::write(fd, stream.data() + at, stream.size() - at);
            if (n <= 0) break;
            at += static_cast<std::size_t>(n);
        }
        ::close(fd);
    });
    auto read = [](int fd, std::shared_ptr<Sink> s) -> asio::awaitable<void> {
        asio::posix::stream_descriptor pipe(co_await asio::this_coro::executor, fd);
        co_await pump(pipe, std::move(s));
    };
    asio::co_spawn(io, read(fds[0], std::move(sink)), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    std::vector<Report> got;
    auto drain = [](Receiver r, std::vector<Report>* out, std::size_t max, bool joined,
                    std::vector<std::size_t>* sizes) -> asio::awaitable<void> {
        for (;;) {
            auto batch = co_await r.next(max, joined);
            if (batch.empty()) co_return;
            std::size_t lines = 0;
            for (auto& report : batch) {
                lines +=
                    report.kind == Report::Kind::log ? std::count(report.text.begin(), report.text.end(), '\n') + 1 : 1;
                out->push_back(std::move(report));
            }
            if (sizes) sizes->push_back(lines);
        }
    };
    asio::co_spawn(io, drain(std::move(rx), &got, max, joined, sizes), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    writer.join();
    return got;
}

// What the reports hold once the mask texts are taken out, and how many there were.
std::pair<std::string, std::size_t> without_masks(const std::vector<Report>& reports) {
    std::string rest;
    std::size_t masks = 0;
    for (const auto& r : reports) {
        std::string text = r.text;
        for (auto at = text.find(M); at != std::string::npos; at = text.find(M, at)) {
            text.erase(at, M.size());
            ++masks;
        }
        rest += text;
    }
    return {rest, masks};
}

// Secret bytes that never match the filler 'a'.
std::string secret_of(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i)
        s.push_back("0123456789BCDEFGHIJKLMNOPQRSTUVWXYZ"[(i * 7 + i / 35) % 35]);
    return s;
}

// A long secret printed on one line, wherever the 16384-byte cuts fall, reaches the log as one mask text
// and nothing else of it: keystores and provisioning profiles in base64 are that long.
TEST(OutputReader, HidesLongSecretsAcrossTheLineLimit) {
    struct Case {
        std::size_t length, start;
    };
    const Case cases[] = {
        {9000, 16384 - 8}, {9000, 10000},   {17000, 0},      {17000, 16384 - 40},
        {20000, 100},      {102400, 16000}, {102400, 32768}, {6, 16384 - 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.length) + " bytes at " + std::to_string(c.start));
        const std::string secret = secret_of(c.length);
        const auto reports = read_through_sink(
            std::string(c.start, 'a') + secret + std::string(50, 'a') + "\n" + "next " + secret + "\n", {secret});
        const auto [rest, masks] = without_masks(reports);
        EXPECT_EQ(rest, std::string(c.start + 50, 'a') + "next ");
        EXPECT_EQ(masks, 2u);
        for (const auto& r : reports)
            EXPECT_LE(r.text.size(), kMaxLine);
    }
}

TEST(OutputReader, StillMasksServiceMessageValuesAfterUnescaping) {
    const auto reports = read_through_sink(
        "##teamcity[buildProblem description='key topsecret|-value']\n"
        "##teamcity[message text='a topsecret-value' status='WARNING']\n"
        "plain topsecret-value\n",
        {"topsecret-value"});
    std::vector<std::string> got;
    for (const auto& r : reports)
        got.push_back(describe(r));
    EXPECT_EQ(got, (std::vector<std::string>{"problem:key " + M, "warning", "w:a " + M, "o:plain " + M}));
}

// However the receiver takes them, the reader's lines come out the same and in order: a report per line, or
// runs of lines joined into one text that the job log splits again at its line feeds. A batch never holds
// more lines than asked for, also where that cuts a run of joined lines in two.
TEST(ReportChannel, JoinedOrOneByOneTheLinesAreTheSame) {
    std::string stream;
    for (int i = 0; i < 20000; ++i) {
        stream += "line " + std::to_string(i) + " topsecret-value\n";
        if (i % 4999 == 0) stream += "\n##teamcity[buildStatus text='at " + std::to_string(i) + "']\n";
    }
    stream += "\r\n\nlast";
    // Every report in the order it came, a joined text counted as the lines it holds.
    auto flat = [](const std::vector<Report>& reports) {
        std::vector<std::string> out;
        for (const auto& r : reports) {
            if (r.kind != Report::Kind::log) {
                out.push_back(describe(r));
                continue;
            }
            for (std::size_t at = 0;;) {
                const auto lf = r.text.find('\n', at);
                out.push_back(r.log_kind + ":" + r.text.substr(at, lf == std::string::npos ? lf : lf - at));
                if (lf == std::string::npos) break;
                at = lf + 1;
            }
        }
        return out;
    };
    const auto want = flat(read_through_sink(stream, {"topsecret-value"}));
    ASSERT_EQ(want.size(), 20000u + 5 * 2 + 3);
    EXPECT_EQ(want[0], "o:line 0 " + M);
    EXPECT_EQ(want.back(), "o:last");
    for (std::size_t max : {1, 7, 500, 100000}) {
        for (bool joined : {false, true}) {
            SCOPED_TRACE(std::to_string(max) + (joined ? " joined" : " one by one"));
            std::vector<std::size_t> sizes;
            const auto got = read_through_sink(stream, {"topsecret-value"}, max, joined, &sizes);
            EXPECT_EQ(flat(got), want);
            for (auto n : sizes)
                EXPECT_LE(n, max);
            if (!joined) {
                for (const auto& r : got)
                    EXPECT_EQ(r.text.find('\n'), std::string::npos);
            }
        }
    }
}

// What the runner and the engine hand to `send` is masked as well: a problem may quote an error text that
// holds a secret (a checkout that failed on a URL with a token in it).
TEST(Sink, MasksTheTextsOfReportsItIsGiven) {
    asio::io_context io;
    auto [sink, rx] = Sink::open({"topsecret-value"});
    sink->send(Report::problem("checkout failed: https://x:topsecret-value@example.com"));
    sink->send(Report::step(0, "deploy topsecret-value"));
    sink->send(Report::log(kStepHeader, "deploy topsecret-value"));
    sink->send(Report::summary("topsecret-value"));
    sink->send(Report::warning());
    sink->send(Report::problem("nothing to hide"));
    sink.reset();
    std::vector<std::string> got;
    auto drain = [](Receiver r, std::vector<std::string>* out) -> asio::awaitable<void> {
        for (;;) {
            auto batch = co_await r.next();
            if (batch.empty()) co_return;
            for (const auto& report : batch)
                out->push_back(describe(report));
        }
    };
    asio::co_spawn(io, drain(std::move(rx), &got), [](std::exception_ptr e) {
        if (e) std::rethrow_exception(e);
    });
    io.run();
    EXPECT_EQ(
        got, (std::vector<std::string>{"problem:checkout failed: https://x:" + M + "@example.com", "step 0:deploy " + M,
                                       "s:deploy " + M, "summary:" + M, "warning", "problem:nothing to hide"}));
}

}  // namespace
}  // namespace tarnwell::runner::sink_cases
