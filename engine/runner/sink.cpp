/*
 * Carries a job's reports from many senders to one receiving task through a queue that a Sink and
 * a Receiver share. The runner's reports are masked and pushed at once, while output readers
 * gather a batch first and wait in send_output as long as the queue is full. The receiver sleeps
 * when nothing is queued and wakes the waiting readers once a take has made room. A waiter
 * registers its knock under the same lock that told it to wait, so no change slips in between;
 * knocks go out after the lock is released. The end that goes away first clears its flag and
 * knocks the other side.
 */
#include "runner/sink.hpp"

#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "runner/service.hpp"

namespace tarnwell::runner {

namespace asio = boost::asio;

// A knock on one waiting task: the waiter re-reads the channel's state under its lock after a knock, so
// a knock that finds nobody is harmless.
using Knock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Channel {
    explicit Channel(QueueLimits l) : limits(l) {}

    using Item = OutputBatch::Item;

    const QueueLimits limits;
    std::mutex mu;            // guards everything below; never held across a co_await
    std::vector<Item> queue;  // queue[head..] are waiting
    std::size_t head = 0;
    std::size_t count = 0;  // waiting reports, each output line of a joined item counted
    std::size_t bytes = 0;  // text bytes of the waiting reports
    bool sending = true;    // the Sink still exists
    bool receiving = true;  // the Receiver still exists
    // One slot serves one receiving task: a second task waiting in next would replace the first
    // one's knock, and the first would sleep on.
    std::shared_ptr<Knock> pump_waiter;
    std::vector<std::shared_ptr<Knock>> reader_waiters;

    std::size_t size() const { return count; }
    // Looks at what waits already, not at what is about to be added, so a batch may overshoot:
    // 8191 waiting reports are not full, and a batch of 500 then makes 8691.
    bool full() const { return size() >= limits.reports || bytes >= limits.bytes; }
    void add(Item&& item) {
        bytes += item.report.text.size();
        count += std::max<std::size_t>(item.lines, 1);
        queue.push_back(std::move(item));
    }
    void add(Report&& r) { add(Item{std::move(r), 0}); }
    // Moves up to `max` waiting reports to `out`; a joined item that does not fit whole gives its first lines.
    void take(std::size_t max, bool joined, std::vector<Report>& out);
};

void Channel::take(std::size_t max, bool joined, std::vector<Report>& out) {
    std::size_t left = max;
    while (left > 0 && head < queue.size()) {
        Item& item = queue[head];
        if (item.lines == 0) {
            bytes -= item.report.text.size();
            --count;
            --left;
            out.push_back(std::move(item.report));
            ++head;
            continue;
        }
        const std::string& text = item.report.text;
        // Kept before the text may be moved out below, since bytes must still fall by the full
        // size.
        const std::size_t total = text.size();
        // How many lines are taken now, and where the last of them ends when that is not the text's end.
        const std::size_t n = std::min(left, item.lines);
        std::size_t end = total;
        if (n < item.lines) {
            end = 0;
            for (std::size_t i = 0; i < n; ++i)
                end = text.find('\n', end) + 1;
            --end;
        }
        if (joined) {
            if (n == item.lines) {
                out.push_back(std::move(item.report));
            } else {
                out.push_back(Report::log(kOutput, text.substr(0, end)));
            }
        } else {
            std::size_t at = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t lf = text.find('\n', at);
                // The last line of an item has no line feed after it and ends with the text.
                const std::size_t stop = lf == std::string::npos ? text.size() : lf;
                out.push_back(Report::log(kOutput, text.substr(at, stop - at)));
                at = stop + 1;
            }
        }
        count -= n;
        left -= n;
        if (n == item.lines) {
            bytes -= total;
            ++head;
        } else {
            // The rest stays waiting; its text loses the lines taken and the line feed after them.
            std::string& rest = item.report.text;
            bytes -= end + 1;
            rest.erase(0, end + 1);
            item.lines -= n;
        }
    }
}

namespace {

// A null pointer means that nobody was waiting.
void knock(const std::shared_ptr<Knock>& k) {
    if (k) k->try_send(boost::system::error_code{});
}

// Does not ask whether the channel is full, which is why the runner's own reports never wait.
void push_now(Channel& ch, Report&& r) {
    std::shared_ptr<Knock> pump;
    {
        std::lock_guard lock(ch.mu);
        if (!ch.receiving) return;
        ch.add(std::move(r));
        // Taking the waiter out empties the slot, so one sleep gets one knock, however many
        // reports follow.
        pump = std::move(ch.pump_waiter);
    }
    knock(pump);
}

}  // namespace

// ---- a reader's batch ------------------------------------------------------------------------------

void OutputBatch::add(Report r) {
    items_.push_back({std::move(r), 0});
    ++count_;
}

void OutputBatch::add_output(std::string_view line) {
    if (items_.empty() || items_.back().lines == 0) {
        items_.push_back({Report::log(kOutput, std::string(line)), 1});
    } else {
        Item& last = items_.back();
        last.report.text.push_back('\n');
        last.report.text.append(line);
        ++last.lines;
    }
    ++count_;
}

// ---- the receiver -------------------------------------------------------------------------------------

Receiver& Receiver::operator=(Receiver&& o) noexcept {
    if (this != &o) {
        // Takes over the old channel so that its destructor closes it at the end of this block;
        // merely dropping the pointer would leave readers waiting for room with nobody to wake
        // them.
        Receiver gone(std::move(*this));
        ch_ = std::move(o.ch_);
    }
    return *this;
}

Receiver::~Receiver() {
    // A default-made or moved-from Receiver has no channel to close.
    if (!ch_) return;
    std::vector<std::shared_ptr<Knock>> readers;
    {
        std::lock_guard lock(ch_->mu);
        ch_->receiving = false;
        ch_->queue.clear();
        ch_->head = 0;
        ch_->count = 0;
        ch_->bytes = 0;
        readers = std::move(ch_->reader_waiters);
    }
    // The woken readers find receiving false and end, letting their batches go.
    for (auto& r : readers)
        knock(r);
}

std::size_t Receiver::pending() const {
    if (!ch_) return 0;
    std::lock_guard lock(ch_->mu);
    return ch_->size();
}

// Needs a Receiver that holds a channel. Queued reports are looked at before the sending flag, so
// what was sent before the last Sink went is still delivered.
asio::awaitable<std::vector<Report>> Receiver::next(std::size_t max, bool joined) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::vector<Report> out;
        std::vector<std::shared_ptr<Knock>> readers;
        std::shared_ptr<Knock> mine;
        bool closed = false;
        {
            std::lock_guard lock(ch_->mu);
            auto& ch = *ch_;
            if (max > 0 && ch.size() > 0) {
                ch.take(max, joined, out);
                if (ch.head == ch.queue.size()) {
                    ch.queue.clear();
                    ch.head = 0;
                } else if (ch.head >= 4096) {
                    // Items already taken stay in front of head as emptied shells. Erasing them
                    // shifts the rest, so it waits until 4096 have piled up; without it the queue
                    // would keep growing while the receiver never quite catches up.
                    ch.queue.erase(ch.queue.begin(), ch.queue.begin() + static_cast<std::ptrdiff_t>(ch.head));
                    ch.head = 0;
                }
                // Wakes every waiting reader, and each checks again: the first batches may fill
                // the channel, and the others then register anew.
                if (!ch.full()) readers = std::move(ch.reader_waiters);
            } else if (!ch.sending) {
                closed = true;
            } else {
                // Room for one message keeps a knock sent after the unlock but before
                // async_receive starts; without it that knock would be lost and the task would
                // sleep on.
                mine = std::make_shared<Knock>(ex, 1);
                ch.pump_waiter = mine;
            }
        }
        for (auto& r : readers)
            knock(r);
        if (!out.empty() || closed) co_return out;
        co_await mine->async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

// Owns rx, so an exception from apply also destroys the Receiver and releases readers waiting for
// room.
asio::awaitable<void> report_pump(Receiver rx, std::function<void(std::vector<Report>&&)> apply, std::size_t max,
                                  bool joined) {
    for (;;) {
        auto batch = co_await rx.next(max, joined);
        if (batch.empty()) co_return;
        apply(std::move(batch));
    }
}

// ---- the sink -----------------------------------------------------------------------------------------

std::pair<std::shared_ptr<Sink>, Receiver> Sink::open(const std::vector<std::string>& mask, QueueLimits limits) {
    std::vector<std::string> values = mask;
    for (const auto& v : mask) {
        if (v.find('\r') == std::string::npos) continue;
        // The value "ab\rcd" stays in the list whole and adds "ab" and "cd".
        for (std::size_t from = 0;;) {
            const auto cr = v.find('\r', from);
            values.push_back(v.substr(from, cr == std::string::npos ? std::string::npos : cr - from));
            if (cr == std::string::npos) break;
            from = cr + 1;
        }
    }
    auto ch = std::make_shared<Channel>(limits);
    // Private can be named only inside Sink, so the constructor is open to make_shared while other
    // code has to go through open.
    auto sink = std::make_shared<Sink>(Private{}, ch, secrets::Masker(values));
    return {std::move(sink), Receiver(std::move(ch))};
}

Sink::Sink(Private, std::shared_ptr<Channel> ch, secrets::Masker masker)
    : ch_(std::move(ch)), masker_(std::move(masker)) {}

// Leaves the queue as it is; the knock lets a sleeping receiver see that no more will come.
Sink::~Sink() {
    std::shared_ptr<Knock> pump;
    {
        std::lock_guard lock(ch_->mu);
        ch_->sending = false;
        pump = std::move(ch_->pump_waiter);
    }
    knock(pump);
}

void Sink::send(Report r) {
    masker_.mask_in_place(r.text);
    push_now(*ch_, std::move(r));
}

void Sink::say(std::string_view text) {
    push_now(*ch_, Report::log(kRemark, masker_.mask(text)));
}

void Sink::error(std::string_view text) {
    push_now(*ch_, Report::log(kError, masker_.mask(text)));
}

void Sink::error(std::string text) {
    masker_.mask_in_place(text);
    push_now(*ch_, Report::log(kError, std::move(text)));
}

// Each report is pushed under a lock of its own, so another sender's report may land between two
// from the same line.
void Sink::output(std::string line) {
    std::vector<Report> batch;
    line_reports(std::move(line), masker_, batch);
    for (auto& r : batch)
        push_now(*ch_, std::move(r));
}

// Touches only the batch, not the channel, so it needs no lock. A service message that yields no
// report adds nothing, and the plain lines around it stay in one run.
void Sink::output_into(std::string_view masked_line, OutputBatch& batch) const {
    if (is_plain_output(masked_line)) {
        batch.add_output(masked_line);
        return;
    }
    std::vector<Report> reports;
    masked_line_reports(std::string(masked_line), masker_, reports);
    for (auto& r : reports)
        batch.add(std::move(r));
}

// Reads ch_ through this after every wait, so the Sink must outlive the call.
asio::awaitable<void> Sink::send_output(OutputBatch batch) {
    if (batch.empty()) co_return;
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::shared_ptr<Knock> pump, mine;
        bool done = false;
        {
            std::lock_guard lock(ch_->mu);
            if (!ch_->receiving) {
                done = true;
            } else if (!ch_->full()) {
                // The whole batch goes in under one lock, so no other sender's report falls inside
                // it.
                for (auto& item : batch.items())
                    ch_->add(std::move(item));
                pump = std::move(ch_->pump_waiter);
                done = true;
            } else {
                mine = std::make_shared<Knock>(ex, 1);
                ch_->reader_waiters.push_back(mine);
            }
        }
        if (done) {
            knock(pump);
            co_return;
        }
        co_await mine->async_receive(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace tarnwell::runner
