// The job's report channel and the `Sink` that feeds it.
//
// Contract
// - One channel per job: many senders (the runner and the output readers of the running step, sharing
//   one `Sink` by reference counting), one receiver (the report pump). Reports come out in the order they
//   went in.
// - The channel is bounded for output only: a reader that finds it full (`QueueLimits`) waits before it
//   queues more, so the step's pipe fills and the step blocks in write; nothing is dropped. The runner's
//   own reports (`send`, `say`, `error`, `output`) never wait.
// - The channel closes when the last `Sink` is let go: the receiver then drains what is queued and gets an
//   empty batch. Reports sent after the receiver was let go are dropped without notice.
// - Every text the Sink reports is masked with the job's masker first, the texts of reports handed to
//   `send` too: a problem may carry an error text that quotes a secret.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "runner/lines.hpp"
#include "runner/report.hpp"
#include "secrets/masker.hpp"

namespace tarnwell::runner {

// How much output may wait in the channel before readers wait: whichever bound is reached first.
struct QueueLimits {
    std::size_t reports = 8192;
    std::size_t bytes = 4 << 20;  // of report texts
};

// The report pump takes at most this many reports at once.
inline constexpr std::size_t kBatch = 500;

struct Channel;

// The receiving end, owned by the report pump.
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept;
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver();

    // Waits until a report is queued and answers at most `max` of them in queue order; answers an empty
    // batch once every Sink has been let go and nothing is queued.
    boost::asio::awaitable<std::vector<Report>> next(std::size_t max = kBatch);
    // Reports queued now.
    std::size_t pending() const;

private:
    std::shared_ptr<Channel> ch_;
};

class Sink {
    struct Private {};

public:
    // A Sink and its receiver. The masker is made from the job's `mask` values; each value's pieces
    // between carriage returns are hidden as well, since output is cut into lines at carriage returns.
    static std::pair<std::shared_ptr<Sink>, Receiver> open(const std::vector<std::string>& mask,
                                                           QueueLimits limits = {});

    Sink(Private, std::shared_ptr<Channel> ch, secrets::Masker masker);
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    // Closes the channel for sending.
    ~Sink();

    // Masks the report's text and queues it.
    void send(Report r);
    // Masks the text and queues it as an engine remark ("e") or an error line ("x").
    void say(std::string_view text);
    void error(std::string_view text);
    void error(std::string text);
    void error(const char* text) { error(std::string_view(text)); }
    // Masks one output line and queues its reports (see `line_reports`).
    void output(std::string line);

    // The output readers' path. Their cutter masks the stream before cutting it, so that a secret is
    // hidden wherever a line's cuts fall; `output_into` takes the cutter's lines as they come, masked
    // already, and adds the reports of one line to `batch`; the batch of one read is queued at once,
    // waiting while the channel is full.
    LineCutter cutter() const { return LineCutter(&masker_); }
    void output_into(std::string masked_line, std::vector<Report>& batch) const;
    boost::asio::awaitable<void> send_output(std::vector<Report> batch);

    const secrets::Masker& masker() const { return masker_; }

private:
    std::shared_ptr<Channel> ch_;
    secrets::Masker masker_;
};

// One output line as reports, after masking it: a TeamCity service message ("##teamcity[name attrs]" with
// white space around it) becomes what its name says (message, buildStatus, buildProblem, buildNumber; any
// other name gives nothing); any other line is one "o" log line, untrimmed. Attribute values are masked
// again after unescaping, so a secret written with escapes does not come out whole.
void line_reports(std::string line, const secrets::Masker& masker, std::vector<Report>& out);

// The report pump's loop: hands each batch to `apply` until the channel is closed and empty. (With g++ 12,
// name the callback before awaiting this: a lambda made inside a co_await expression is destroyed twice.)
boost::asio::awaitable<void> report_pump(Receiver rx, std::function<void(std::vector<Report>&&)> apply);

}  // namespace tarnwell::runner
