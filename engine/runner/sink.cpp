#include "runner/sink.hpp"

#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "base/utf8.hpp"

namespace tarnwell::runner {

namespace asio = boost::asio;

// A knock on one waiting task: the waiter re-reads the channel's state under its lock after a knock, so
// a knock that finds nobody is harmless.
using Knock = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

struct Channel {
    explicit Channel(QueueLimits l) : limits(l) {}

    const QueueLimits limits;
    std::mutex mu;              // guards everything below; never held across a co_await
    std::vector<Report> queue;  // queue[head..] are waiting
    std::size_t head = 0;
    std::size_t bytes = 0;  // text bytes of the waiting reports
    bool sending = true;    // the Sink still exists
    bool receiving = true;  // the Receiver still exists
    std::shared_ptr<Knock> pump_waiter;
    std::vector<std::shared_ptr<Knock>> reader_waiters;

    std::size_t size() const { return queue.size() - head; }
    bool full() const { return size() >= limits.reports || bytes >= limits.bytes; }
    void add(Report&& r) {
        bytes += r.text.size();
        queue.push_back(std::move(r));
    }
};

namespace {

void knock(const std::shared_ptr<Knock>& k) {
    if (k) k->try_send(boost::system::error_code{});
}

void push_now(Channel& ch, Report&& r) {
    std::shared_ptr<Knock> pump;
    {
        std::lock_guard lock(ch.mu);
        if (!ch.receiving) return;
        ch.add(std::move(r));
        pump = std::move(ch.pump_waiter);
    }
    knock(pump);
}

// ---- service messages ---------------------------------------------------------------------------------

// Whether a masked line may be a service message: its first character that is not white space is "#". A
// byte above ASCII may begin Unicode white space, so such lines take the full check.
bool may_be_service(std::string_view line) {
    if (line.size() < 12) return false;
    for (char c : line) {
        if (c == ' ' || (c >= '\t' && c <= '\r')) continue;
        return c == '#' || static_cast<unsigned char>(c) >= 0x80;
    }
    return false;
}

std::size_t skip_white(std::string_view s, std::size_t pos) {
    while (pos < s.size()) {
        std::size_t next = pos;
        if (!utf8::is_white_space(utf8::next(s, next))) break;
        pos = next;
    }
    return pos;
}

std::string unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '|') {
            out.push_back(raw[i]);
            continue;
        }
        if (i + 1 == raw.size()) break;
        const char n = raw[++i];
        if (n == 'n') {
            out.push_back('\n');
        } else if (n != 'r') {
            out.push_back(n);
        }
    }
    return out;
}

using Attrs = std::vector<std::pair<std::string, std::string>>;

Attrs read_attrs(std::string_view s, const secrets::Masker& masker) {
    Attrs attrs;
    std::size_t pos = 0;
    for (;;) {
        pos = skip_white(s, pos);
        if (pos >= s.size()) break;
        std::size_t key_end = s.find_first_of("='", pos);
        if (key_end == std::string_view::npos) key_end = s.size();
        std::string key(utf8::trim(s.substr(pos, key_end - pos)));
        pos = key_end;
        if (pos < s.size() && s[pos] == '=') ++pos;
        if (pos >= s.size() || s[pos] != '\'') break;
        const std::size_t start = ++pos;
        while (pos < s.size() && s[pos] != '\'')
            pos += s[pos] == '|' ? 2 : 1;
        pos = std::min(pos, s.size());
        std::string value = unescape(s.substr(start, pos - start));
        masker.mask_in_place(value);
        ++pos;  // past the closing quote, if there was one
        auto same = std::ranges::find_if(attrs, [&](const auto& a) { return a.first == key; });
        if (same != attrs.end()) {
            same->second = std::move(value);
        } else {
            attrs.emplace_back(std::move(key), std::move(value));
        }
    }
    return attrs;
}

std::string take(Attrs& attrs, std::string_view key) {
    auto a = std::ranges::find_if(attrs, [&](const auto& kv) { return kv.first == key; });
    return a == attrs.end() ? std::string() : std::move(a->second);
}

void service_reports(std::string_view body, const secrets::Masker& masker, std::vector<Report>& out) {
    std::size_t name_end = 0, rest = body.size();
    while (name_end < body.size()) {
        std::size_t next = name_end;
        if (utf8::is_white_space(utf8::next(body, next))) {
            rest = next;
            break;
        }
        name_end = next;
    }
    const std::string_view name = body.substr(0, name_end);
    if (name != "message" && name != "buildStatus" && name != "buildProblem" && name != "buildNumber") return;
    Attrs attrs = read_attrs(body.substr(rest), masker);
    if (name == "message") {
        const std::string status = take(attrs, "status");
        if (status == "ERROR" || status == "WARNING" || status == "FAILURE") {
            out.push_back(Report::warning());
            out.push_back(Report::log(kWarningOutput, take(attrs, "text")));
        } else {
            out.push_back(Report::log(kOutput, take(attrs, "text")));
        }
    } else if (name == "buildStatus") {
        out.push_back(Report::summary(take(attrs, "text")));
    } else if (name == "buildProblem") {
        out.push_back(Report::problem(take(attrs, "description")));
    } else {
        out.push_back(Report::label(take(attrs, "")));
    }
}

// The reports of a line that is masked already.
void masked_line_reports(std::string line, const secrets::Masker& masker, std::vector<Report>& out) {
    if (may_be_service(line)) {
        constexpr std::string_view kPrefix = "##teamcity[";
        const std::string_view t = utf8::trim(line);
        if (t.size() > kPrefix.size() && t.starts_with(kPrefix) && t.ends_with(']')) {
            service_reports(t.substr(kPrefix.size(), t.size() - kPrefix.size() - 1), masker, out);
            return;
        }
    }
    out.push_back(Report::log(kOutput, std::move(line)));
}

}  // namespace

void line_reports(std::string line, const secrets::Masker& masker, std::vector<Report>& out) {
    masker.mask_in_place(line);
    masked_line_reports(std::move(line), masker, out);
}

// ---- the receiver -------------------------------------------------------------------------------------

Receiver& Receiver::operator=(Receiver&& o) noexcept {
    if (this != &o) {
        Receiver gone(std::move(*this));
        ch_ = std::move(o.ch_);
    }
    return *this;
}

Receiver::~Receiver() {
    if (!ch_) return;
    std::vector<std::shared_ptr<Knock>> readers;
    {
        std::lock_guard lock(ch_->mu);
        ch_->receiving = false;
        ch_->queue.clear();
        ch_->head = 0;
        ch_->bytes = 0;
        readers = std::move(ch_->reader_waiters);
    }
    for (auto& r : readers)
        knock(r);
}

std::size_t Receiver::pending() const {
    if (!ch_) return 0;
    std::lock_guard lock(ch_->mu);
    return ch_->size();
}

asio::awaitable<std::vector<Report>> Receiver::next(std::size_t max) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        std::vector<Report> out;
        std::vector<std::shared_ptr<Knock>> readers;
        std::shared_ptr<Knock> mine;
        bool closed = false;
        {
            std::lock_guard lock(ch_->mu);
            auto& ch = *ch_;
            if (const std::size_t n = std::min(max, ch.size()); n > 0) {
                auto first = ch.queue.begin() + static_cast<std::ptrdiff_t>(ch.head);
                out.assign(std::make_move_iterator(first),
                           std::make_move_iterator(first + static_cast<std::ptrdiff_t>(n)));
                for (const auto& r : out)
                    ch.bytes -= r.text.size();
                ch.head += n;
                if (ch.head == ch.queue.size()) {
                    ch.queue.clear();
                    ch.head = 0;
                } else if (ch.head >= 4096) {
                    ch.queue.erase(ch.queue.begin(), ch.queue.begin() + static_cast<std::ptrdiff_t>(ch.head));
                    ch.head = 0;
                }
                if (!ch.full()) readers = std::move(ch.reader_waiters);
            } else if (!ch.sending) {
                closed = true;
            } else {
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

asio::awaitable<void> report_pump(Receiver rx, std::function<void(std::vector<Report>&&)> apply) {
    for (;;) {
        auto batch = co_await rx.next(kBatch);
        if (batch.empty()) co_return;
        apply(std::move(batch));
    }
}

// ---- the sink -----------------------------------------------------------------------------------------

std::pair<std::shared_ptr<Sink>, Receiver> Sink::open(const std::vector<std::string>& mask, QueueLimits limits) {
    std::vector<std::string> values = mask;
    for (const auto& v : mask) {
        if (v.find('\r') == std::string::npos) continue;
        for (std::size_t from = 0;;) {
            const auto cr = v.find('\r', from);
            values.push_back(v.substr(from, cr == std::string::npos ? std::string::npos : cr - from));
            if (cr == std::string::npos) break;
            from = cr + 1;
        }
    }
    auto ch = std::make_shared<Channel>(limits);
    auto sink = std::make_shared<Sink>(Private{}, ch, secrets::Masker(values));
    return {std::move(sink), Receiver(std::move(ch))};
}

Sink::Sink(Private, std::shared_ptr<Channel> ch, secrets::Masker masker)
    : ch_(std::move(ch)), masker_(std::move(masker)) {}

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

void Sink::output(std::string line) {
    std::vector<Report> batch;
    line_reports(std::move(line), masker_, batch);
    for (auto& r : batch)
        push_now(*ch_, std::move(r));
}

void Sink::output_into(std::string masked_line, std::vector<Report>& batch) const {
    masked_line_reports(std::move(masked_line), masker_, batch);
}

asio::awaitable<void> Sink::send_output(std::vector<Report> batch) {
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
                for (auto& r : batch)
                    ch_->add(std::move(r));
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
