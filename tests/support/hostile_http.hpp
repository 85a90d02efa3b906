// Clients that misbehave against an engine serving HTTP on 127.0.0.1: malformed requests, idle and slow
// connections, bodies that never end or never come, while a probe keeps asking `/api/health`. Shared by the reliability
// tests (few clients) and the bench (many). Blocking POSIX sockets.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tarnwell::testing::hostile {

using Clock = std::chrono::steady_clock;

// A connected socket, or -1. Reads give up after `read_limit`, which only bounds a test that would hang.
int connect_to(std::uint16_t port, std::chrono::seconds read_limit = std::chrono::seconds(60));

// Whether every byte went out; the server may have answered and closed before the end.
bool send_all(int fd, std::string_view bytes);

struct Received {
    std::string bytes;
    bool closed = false;  // the server closed (an orderly end or a reset), not the read limit
};

Received read_to_close(int fd);

// Whether the server has sent nothing and still holds the connection open.
bool silent_and_open(int fd);

// The status codes of the answers in `bytes`, in order (no answer body here holds a status line).
std::vector<int> statuses(std::string_view bytes);

std::size_t open_descriptors(pid_t pid = 0);

// One `/api/health` on a fresh connection: whether it was answered 200, and how long it took.
bool health_once(std::uint16_t port, double& ms);

// Asks `/api/health` on a thread of its own, one request after another with a pause between, until stopped.
class HealthProbe {
public:
    HealthProbe(std::uint16_t port, std::chrono::milliseconds pause);
    ~HealthProbe() { stop(); }

    void stop();

    int probes() const { return probes_; }
    int failures() const { return failures_; }
    double worst_ms() const { return worst_ms_; }
    double percentile_ms(double p) const {
        return percentile_ms(p, Clock::time_point::min(), Clock::time_point::max());
    }
    // Over the probes that started within [from, to); 0 when there were none.
    double percentile_ms(double p, Clock::time_point from, Clock::time_point to) const;

private:
    std::uint16_t port_;
    std::chrono::milliseconds pause_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    int probes_ = 0;
    int failures_ = 0;
    double worst_ms_ = 0;
    std::vector<double> all_ms_;
    std::vector<Clock::time_point> started_;
    std::thread thread_;
};

// One malformed or awkward exchange on a connection of its own, and the answers it must get before the
// server closes.
struct Case {
    std::string name;
    std::string bytes;
    std::vector<int> answers;
    bool half_close = false;  // the client stops sending after its bytes
};

std::string health_request();

std::vector<Case> malformed_cases(const std::string& admin_token);

// What one exchange went wrong with, or "" when it got exactly its answers and was closed.
std::string run_case(std::uint16_t port, const Case& c);

struct Plan {
    int idle = 200;        // connections that never send a byte
    int slow = 50;         // clients that send a whole header one byte at a time
    int never_ending = 5;  // chunked JSON bodies that never end, a one-byte chunk per pace, until the slow are done
    // Clients without a token that announce a body and never send it, on a route that refuses them (answered
    // at once) and on one that takes no body (drained, so cut at the body limit).
    int held_bodies = 5;
    std::chrono::milliseconds pace{20};
    int malformed_rounds = 1;
    // The server's limit on a body without a byte: the stopped bodies must be closed within it.
    std::chrono::milliseconds body_limit{60'000};
};

// The stretches of a run, for the probe's figures over each.
struct Group {
    std::string name;
    Clock::time_point from, to;
};

struct Outcome {
    std::vector<std::string> faults;
    int idle_open = 0;  // idle connections the server accepted and still held at the end
    std::vector<Group> groups;
};

// Everything of the plan at once; every connection is closed again before it returns.
Outcome run(std::uint16_t port, const Plan& plan, const std::string& admin_token);

}  // namespace tarnwell::testing::hostile
