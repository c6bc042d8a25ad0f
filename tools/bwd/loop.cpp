#include "tools/bwd/loop.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace bwd {
namespace {

sigset_t handled() {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, SIGHUP);
    sigaddset(&s, SIGTERM);
    sigaddset(&s, SIGINT);
    return s;
}

// Whenever the module is away there is no socket to poll: look again
// at least this often.
constexpr int64_t kLongestWait = 60;

}  // namespace

void block_signals() {
    sigset_t s = handled();
    sigprocmask(SIG_BLOCK, &s, nullptr);
}

int run_loop(daemon& d, const std::string& config_path, logger& log, supervisor& manager, watched_fd extra) {
    sigset_t s = handled();
    int sfd = signalfd(-1, &s, SFD_CLOEXEC | SFD_NONBLOCK);
    if (sfd < 0) {
        log.error(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }
    for (;;) {
        const int64_t now = int64_t(std::time(nullptr));
        int64_t wait_ms = std::clamp<int64_t>(d.next_deadline() - now, 0, kLongestWait) * 1000;
        if (manager.ping_within_ms() >= 0) wait_ms = std::min(wait_ms, manager.ping_within_ms());
        // A descriptor of -1 is passed over by poll(2).
        pollfd fds[3] = {{sfd, POLLIN, 0}, {d.event_fd(), POLLIN, 0}, {extra.fd, POLLIN, 0}};
        int n = ::poll(fds, 3, int(wait_ms));
        if (n < 0 && errno != EINTR) {
            log.error(std::string("poll: ") + std::strerror(errno));
            ::close(sfd);
            return 1;
        }
        manager.ping();
        try {
            if (n > 0 && (fds[1].revents & (POLLIN | POLLERR))) d.handle_events();
            if (n > 0 && (fds[2].revents & (POLLIN | POLLERR))) extra.ready();
            if (n > 0 && (fds[0].revents & POLLIN)) {
                signalfd_siginfo info;
                while (::read(sfd, &info, sizeof info) == ssize_t(sizeof info)) {
                    if (info.ssi_signo == SIGHUP) {
                        manager.reloading();
                        try {
                            d.reload(load_config(config_path));
                        } catch (const config_error& e) {
                            log.error(std::string(e.what()) + "; keeping the running configuration");
                        }
                        manager.ready("running: " + config_path);
                    } else {
                        manager.stopping();
                        d.stop();
                        ::close(sfd);
                        return 0;
                    }
                }
            }
            d.tick();
        } catch (const std::exception& e) {
            // The database refused a step: say so and go on; the next
            // interval tries again.
            log.error(e.what());
        }
    }
}

}  // namespace bwd
