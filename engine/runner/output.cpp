#include <fcntl.h>

#include <vector>

#include "base/async.hpp"
#include "runner/lines.hpp"
#include "runner/steps.hpp"

namespace tarnwell::runner {

namespace {

constexpr int kPipeSize = 1 << 20;
// Reading on without waiting stops once a batch holds this many reports, so that short lines (a flood of
// "y") do not make batches of tens of thousands.
constexpr std::size_t kBatchLines = 1024;

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The reader's loop. `stopping` (when given) is looked at between reads on the reader's own strand: once
// set, the pipe is read without waiting until it is empty, and the loop ends.
asio::awaitable<void> read_loop(asio::posix::stream_descriptor& stream, std::shared_ptr<Sink> sink,
                                const bool* stopping) {
    std::vector<char> buf(kReadSize);
    LineCutter cutter = sink->cutter();
    // The reports of a read are queued together: one lock and at most one wait per batch, not per line.
    OutputBatch batch;
    auto emit = [&](Line line) { sink->output_into(line.view(), batch); };
    // Synchronous reads answer "would block" instead of waiting, so what the pipe already holds is taken
    // without another trip through the reactor.
    boost::system::error_code nb;
    stream.non_blocking(true, nb);
    // A larger pipe lets a fast writer run ahead by more than 64 KiB between two turns of the reader. The
    // system's limit for unprivileged processes is the usual cap; a refusal leaves the default.
    ::fcntl(stream.native_handle(), F_SETPIPE_SZ, kPipeSize);
    const int pipe_size = ::fcntl(stream.native_handle(), F_GETPIPE_SZ);
    // A reader told to stop still takes what the pipe holds at that moment, but no more than a full pipe: a
    // process that goes on writing must not keep it reading.
    const int final_reads = std::max(pipe_size, kPipeSize) / static_cast<int>(kReadSize) + 2;
    // Up to `reads` reads without waiting, fewer once the batch is large; counts them in `done` and answers
    // whether the pipe may hold more (every read was full).
    auto read_now = [&](int reads, boost::system::error_code& ec, int& done) {
        for (int i = 0; i < reads; ++i) {
            const std::size_t n = stream.read_some(asio::buffer(buf), ec);
            ++done;
            if (n > 0) cutter.feed(std::string_view(buf.data(), n), emit);
            if (would_block(ec)) ec.clear();
            if (ec || n < buf.size()) return false;
            if (batch.size() >= kBatchLines) break;
        }
        return true;
    };
    for (;;) {
        boost::system::error_code ec;
        int done = 0;
        if (stopping && *stopping) {
            while (!nb && done < final_reads) {
                const bool more = read_now(std::min(kReadsPerBatch, final_reads - done), ec, done);
                if (!batch.empty()) co_await sink->send_output(std::exchange(batch, {}));
                if (!more) break;
            }
            break;
        }
        std::size_t n = 0;
        std::tie(ec, n) = co_await stream.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
        if (n > 0) cutter.feed(std::string_view(buf.data(), n), emit);
        if (ec == asio::error::operation_aborted && stopping && *stopping) continue;
        // A full read means more is probably waiting: a few more reads before queuing cost one wake-up of the
        // pump instead of one per read.
        if (!ec && !nb && n == buf.size() && batch.size() < kBatchLines) read_now(kReadsPerBatch - 1, ec, done);
        if (!batch.empty()) co_await sink->send_output(std::exchange(batch, {}));
        if (ec) break;
    }
    cutter.finish(emit);
    if (!batch.empty()) co_await sink->send_output(std::move(batch));
}

}  // namespace

asio::awaitable<void> pump(asio::posix::stream_descriptor& stream, std::shared_ptr<Sink> sink) {
    co_await read_loop(stream, std::move(sink), nullptr);
}

std::shared_ptr<OutputReader> OutputReader::start(asio::posix::stream_descriptor pipe, std::shared_ptr<Sink> sink) {
    auto self = std::make_shared<OutputReader>(Private{}, std::move(pipe));
    spawn(self->strand_, run(self, std::move(sink)), "a step's output reader");
    return self;
}

OutputReader::OutputReader(Private, asio::posix::stream_descriptor pipe)
    : strand_(asio::make_strand(pipe.get_executor())), pipe_(std::move(pipe)) {}

asio::awaitable<void> OutputReader::run(std::shared_ptr<OutputReader> self, std::shared_ptr<Sink> sink) {
    co_await read_loop(self->pipe_, sink, &self->closing_);
    boost::system::error_code ec;
    self->pipe_.close(ec);
    // Let go of the Sink before telling anyone the reader has ended: whoever waits for the end may be
    // waiting for the last Sink to go.
    sink.reset();
    self->ended_.store(true, std::memory_order_release);
    self->done_.fire();
}

asio::awaitable<bool> OutputReader::wait(Deadline deadline) {
    if (ended()) co_return true;
    co_await done_.wait(deadline);
    co_return ended();
}

void OutputReader::close() {
    // The pipe and the flag belong to the reader's strand: a read waiting there ends at once, and the
    // reader takes what the pipe holds now before it ends.
    asio::post(strand_, [self = shared_from_this()] {
        self->closing_ = true;
        boost::system::error_code ec;
        self->pipe_.cancel(ec);
    });
}

}  // namespace tarnwell::runner
