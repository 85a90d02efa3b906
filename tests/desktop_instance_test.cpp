// The single-instance socket: the private folder's checks, a second launch told to show, a socket left by a
// copy that died taken over, and anything but "show" ignored.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "desktop/instance.hpp"
#include "support/temp_dir.hpp"

namespace tarnwell::desktop {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Serves the owner's socket on a thread, counting the shows, until it is stopped.
class Server {
public:
    // The listener is borrowed and must stay open for as long as this object lives. It also has to
    // be non-blocking: the loop looks at `stop_` only between calls, so a blocked `accept4` would
    // make the destructor wait for ever.
    explicit Server(int listener) : listener_(listener) {
        thread_ = std::thread([this] {
            while (!stop_) {
                int c = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) {
                    std::this_thread::yield();
                    continue;
                }
                if (instance::serve(c, [this] { ++shows; })) ++served;
                ::close(c);
            }
        });
    }
    // The flag has to be set before the join, since the loop has no other way to end.
    ~Server() {
        stop_ = true;
        thread_.join();
    }
    std::atomic<int> shows{0};
    std::atomic<int> served{0};

private:
    int listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int connect_to(const fs::path& sock) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, sock.c_str());
    // A non-fatal check, because ASSERT can't be used in a function that returns a value. The
    // caller owns the descriptor and closes it.
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
    return fd;
}

class InstanceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("XDG_RUNTIME_DIR");
        // Copied at once, as the `setenv` below may invalidate the pointer. An empty optional
        // later tells `TearDown` to unset the variable instead of setting it to an empty string.
        if (old) saved_ = old;
        ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
    }
    void TearDown() override {
        if (saved_)
            ::setenv("XDG_RUNTIME_DIR", saved_->c_str(), 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
    }
    TempDir tmp;
    std::optional<std::string> saved_;
};

TEST_F(InstanceTest, ThePrivateFolderIsMadeAndCheckedToBeTheUsersOwn) {
    auto dir = instance::private_dir("app");
    ASSERT_TRUE(dir) << dir.error().text();
    EXPECT_EQ(*dir, tmp / "app");
    // `lstat` doesn't follow links, so the mode checked belongs to the folder itself.
    struct stat st {};
    ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(instance::private_dir("app")) << "an existing private folder is fine";

    fs::create_directory(tmp / "elsewhere");
    ::chmod((tmp / "elsewhere").c_str(), 0700);
    // The target is a directory with mode 0700, so the refusal can come only from the link.
    fs::create_directory_symlink(tmp / "elsewhere", tmp / "linked");
    EXPECT_FALSE(instance::private_dir("linked")) << "a symbolic link is refused";
    fs::create_directory(tmp / "open");
    ::chmod((tmp / "open").c_str(), 0755);
    // A folder that others can enter is refused, not tightened to 0700.
    auto open = instance::private_dir("open");
    ASSERT_FALSE(open);
    EXPECT_EQ(open.error().text(), (tmp / "open").string() + " is not a private folder of this user");
}

TEST_F(InstanceTest, ASecondLaunchIsToldToShowTheFirst) {
    auto dir = *instance::private_dir("app");
    auto first = instance::claim(dir);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(std::holds_alternative<instance::Owner>(*first));
    // Must be running before the next `claim`, which waits for a reply from the owner. Being
    // declared after `first`, it is also destroyed before the listener closes.
    Server server(std::get<instance::Owner>(*first).listener.get());
    // Two rounds show that the owner goes on answering after the first launch, and that each
    // launch causes exactly one show.
    for (int launch = 1; launch <= 2; ++launch) {
        auto again = instance::claim(dir);
        ASSERT_TRUE(again) << again.error().text();
        EXPECT_TRUE(std::holds_alternative<instance::Shown>(*again));
        EXPECT_EQ(server.shows.load(), launch) << "the reply comes after the show";
    }
}

TEST_F(InstanceTest, ASocketLeftByACopyThatDiedIsTakenOver) {
    auto dir = *instance::private_dir("app");
    {
        auto dead = instance::claim(dir);
        ASSERT_TRUE(dead && std::holds_alternative<instance::Owner>(*dead));
        // Closing the listener without removing the file is what a killed copy leaves.
    }
    // Confirms the setup: the socket file is still there although nobody listens, so the next
    // claim has to tell a dead socket from a live one.
    ASSERT_TRUE(fs::exists(dir / "instance.sock"));
    auto next = instance::claim(dir);
    ASSERT_TRUE(next) << next.error().text();
    ASSERT_TRUE(std::holds_alternative<instance::Owner>(*next));
    Server server(std::get<instance::Owner>(*next).listener.get());
    // Reaching the new owner through the same path shows that it really listens there and didn't
    // just report success.
    auto third = instance::claim(dir);
    ASSERT_TRUE(third);
    EXPECT_TRUE(std::holds_alternative<instance::Shown>(*third));
    EXPECT_EQ(server.shows.load(), 1);
}

TEST_F(InstanceTest, AnotherVerbIsIgnored) {
    auto dir = *instance::private_dir("app");
    auto owner = instance::claim(dir);
    ASSERT_TRUE(owner && std::holds_alternative<instance::Owner>(*owner));
    const int listener = std::get<instance::Owner>(*owner).listener.get();
    // Near misses of the accepted verb: an added word, another case and an added letter. They show
    // that the whole line has to match, not a prefix.
    for (std::string verb : {"open\n", "show now\n", "SHOW\n", "shows\n"}) {
        SCOPED_TRACE(verb);
        int c = connect_to(dir / "instance.sock");
        ASSERT_EQ(::write(c, verb.data(), verb.size()), static_cast<ssize_t>(verb.size()));
        int s = -1;
        // The listener may have no connection ready yet, so the accept is retried, with a cap that
        // turns a missing connection into a failure instead of an endless loop.
        for (int tries = 0; s < 0 && tries < 100000; ++tries) {
            s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (s < 0) std::this_thread::yield();
        }
        ASSERT_GE(s, 0);
        int shows = 0;
        EXPECT_FALSE(instance::serve(s, [&] { ++shows; }));
        EXPECT_EQ(shows, 0);
        ::close(s);
        char buf[8];
        // A read of zero bytes means the other end closed without writing. The accepted side has
        // to be closed first, or this read would block.
        EXPECT_EQ(::read(c, buf, sizeof buf), 0) << "no answer, only the end";
        ::close(c);
    }
}

}  // namespace
}  // namespace tarnwell::desktop
