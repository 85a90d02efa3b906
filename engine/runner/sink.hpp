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

// Reports queued together, in order. A run of plain output lines is kept as one log report whose text holds
// the lines joined by line feeds (each line counted as a report of its own), so that a line costs no string
// of its own on its way to the log.
class OutputBatch {
public:
    void add(Report r);
    // One plain output line ("o"), masked already; it never holds a line feed.
    void add_output(std::string_view line);
    bool empty() const { return items_.empty(); }
    // Reports, counting each line.
    std::size_t size() const { return count_; }

    struct Item {
        Report report;
        std::size_t lines = 0;  // > 0: report.text holds that many output lines, joined by line feeds
    };
    std::vector<Item>& items() { return items_; }

private:
    std::vector<Item> items_;
    std::size_t count_ = 0;
};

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
    // batch once every Sink has been let go and nothing is queued. Joined, a run of output lines queued
    // together comes as one log report of them all, joined by line feeds (as the job log splits a text),
    // still counted line by line against `max`; otherwise every line is a report of its own.
    boost::asio::awaitable<std::vector<Report>> next(std::size_t max = kBatch, bool joined = false);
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
    // Masks one output line and queues its reports (see `line_reports` in runner/service.hpp).
    void output(std::string line);

    // The output readers' path. Their cutter masks the stream before cutting it, so that a secret is
    // hidden wherever a line's cuts fall; `output_into` takes the cutter's lines as they come, masked
    // already, and adds the reports of one line to `batch`; the batch of one read is queued at once,
    // waiting while the channel is full.
    LineCutter cutter() const { return LineCutter(&masker_); }
    void output_into(std::string_view masked_line, OutputBatch& batch) const;
    boost::asio::awaitable<void> send_output(OutputBatch batch);

    const secrets::Masker& masker() const { return masker_; }

private:
    std::shared_ptr<Channel> ch_;
    secrets::Masker masker_;
};

// The report pump's loop: hands each batch (`Receiver::next` with `max` and `joined`) to `apply` until the
// channel is closed and empty. Name the callback before awaiting this (base/async.hpp: temporaries inside a
// co_await).
boost::asio::awaitable<void> report_pump(Receiver rx, std::function<void(std::vector<Report>&&)> apply,
                                         std::size_t max = kBatch, bool joined = false);

}  // namespace tarnwell::runner
