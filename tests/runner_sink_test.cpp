#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "runner/runner.hpp"
#include "support/reports.hpp"

namespace tarnwell::runner {
namespace {

namespace asio = boost::asio;
using testing::describe;

const std::string M(secrets::Masker::kMask);

// Everything a Sink made with `mask` reports while an output reader takes `stream` from a pipe; a thread
// writes the stream and closes the pipe.
std::vector<Report> read_through_sink(const std::string& stream, const std::vector<std::string>& mask) {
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
    auto drain = [](Receiver r, std::vector<Report>* out) -> asio::awaitable<void> {
        for (;;) {
            auto batch = co_await r.next();
            if (batch.empty()) co_return;
            for (auto& report : batch)
                out->push_back(std::move(report));
        }
    };
    asio::co_spawn(io, drain(std::move(rx), &got), [](std::exception_ptr e) {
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
}  // namespace tarnwell::runner
