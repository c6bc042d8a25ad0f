#include "tools/bwd/notify.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "tools/bwd/http/client.h"
#include "tools/text/json_writer.h"

extern char** environ;

namespace bwd {
namespace {

int64_t ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

std::string notice_json(const notice& n) {
    bwctl::json_writer j;
    j.begin_object().field("version", int64_t(kNoticeVersion)).field("event", n.event).field("time", n.time);
    if (!n.ip.empty()) j.field("ip", n.ip);
    if (!n.mac.empty()) j.field("mac", n.mac);
    if (n.percent) j.field("percent", int64_t(*n.percent));
    if (!n.direction.empty()) j.field("direction", n.direction);
    if (n.used) j.field("used", *n.used);
    if (n.quota) j.field("quota", *n.quota);
    if (!n.reason.empty()) j.field("reason", n.reason);
    j.field("period_start", n.period_start).field("period_end", n.period_end).end_object();
    return j.text();
}

std::vector<std::string> notice_environment(const notice& n) {
    std::vector<std::string> e{"BW_VERSION=" + std::to_string(kNoticeVersion), "BW_EVENT=" + n.event,
                               "BW_TIME=" + std::to_string(n.time)};
    if (!n.ip.empty()) e.push_back("BW_IP=" + n.ip);
    if (!n.mac.empty()) e.push_back("BW_MAC=" + n.mac);
    if (n.percent) e.push_back("BW_PERCENT=" + std::to_string(*n.percent));
    if (!n.direction.empty()) e.push_back("BW_DIRECTION=" + n.direction);
    if (n.used) e.push_back("BW_USED=" + std::to_string(*n.used));
    if (n.quota) e.push_back("BW_QUOTA=" + std::to_string(*n.quota));
    if (!n.reason.empty()) e.push_back("BW_REASON=" + n.reason);
    e.push_back("BW_PERIOD_START=" + std::to_string(n.period_start));
    e.push_back("BW_PERIOD_END=" + std::to_string(n.period_end));
    return e;
}

notifier::notifier(std::string what, delivery deliver, size_t queue_limit)
    : what_(std::move(what)), deliver_(std::move(deliver)), limit_(queue_limit), worker_([this] { work(); }) {}

notifier::~notifier() {
    {
        std::lock_guard<std::mutex> l(m_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    worker_.join();
}

bool notifier::post(notice n) {
    {
        std::lock_guard<std::mutex> l(m_);
        if (queue_.size() >= limit_) {
            ++dropped_;
            return false;
        }
        queue_.push_back(std::move(n));
    }
    wake_.notify_one();
    return true;
}

std::vector<std::string> notifier::take_problems() {
    std::lock_guard<std::mutex> l(m_);
    return std::exchange(problems_, {});
}

uint64_t notifier::dropped() const {
    std::lock_guard<std::mutex> l(m_);
    return dropped_;
}

uint64_t notifier::failed() const {
    std::lock_guard<std::mutex> l(m_);
    return failed_;
}

void notifier::drain() {
    std::unique_lock<std::mutex> l(m_);
    idle_.wait(l, [&] { return queue_.empty() && !busy_; });
}

void notifier::work() {
    // A program that exits without reading its input must not kill the
    // daemon by SIGPIPE: this thread writes with it blocked, and gets EPIPE.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    std::unique_lock<std::mutex> l(m_);
    for (;;) {
        wake_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        if (stopping_) break;
        notice n = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        l.unlock();
        std::optional<std::string> problem = deliver_(n);
        l.lock();
        busy_ = false;
        if (problem) {
            ++failed_;
            problems_.push_back("notify: " + what_ + " (" + n.event + "): " + *problem);
        }
        if (queue_.empty()) idle_.notify_all();
    }
    busy_ = false;
    idle_.notify_all();
}

namespace {

std::optional<std::string> run_program(const std::string& program, int64_t timeout_ms, const notice& n) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return std::string("cannot make a pipe: ") + std::strerror(errno);
    std::vector<std::string> env = notice_environment(n);
    // The daemon's own environment (PATH, locale) goes along, less any BW_*.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "BW_", 3) != 0) env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string path = program;
    char* argv[] = {path.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // The program starts with no signal blocked and SIGPIPE as by default.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp.data());
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    if (rc != 0) {
        ::close(in[1]);
        return std::string("cannot run it: ") + std::strerror(rc);
    }
    const int64_t deadline = ms_now() + timeout_ms;
    // The payload, without waiting past the deadline on a program that
    // does not read it.
    std::string payload = notice_json(n) + "\n";
    ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    size_t sent = 0;
    while (sent < payload.size()) {
        ssize_t w = ::write(in[1], payload.data() + sent, payload.size() - sent);
        if (w > 0) {
            sent += size_t(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno == EPIPE) {
            // It closed its input, its choice; the SIGPIPE this thread
            // holds blocked is taken off.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            const timespec zero{0, 0};
            sigtimedwait(&pipe_signal, nullptr, &zero);
            break;
        }
        if (w < 0 && errno != EAGAIN) break;
        pollfd p{in[1], POLLOUT, 0};
        const int64_t left = deadline - ms_now();
        if (left <= 0 || ::poll(&p, 1, int(left)) <= 0) break;
    }
    ::close(in[1]);
    int status = 0;
    for (;;) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) break;
        if (w < 0 && errno != EINTR) return std::string("lost it: ") + std::strerror(errno);
        if (ms_now() >= deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return "killed after " + std::to_string(timeout_ms) + " ms";
        }
        ::usleep(5000);
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "killed by signal " + std::to_string(WTERMSIG(status));
}

}  // namespace

delivery exec_delivery(std::string program, int64_t timeout_ms) {
    return [program = std::move(program), timeout_ms](const notice& n) { return run_program(program, timeout_ms, n); };
}

delivery webhook_delivery(std::string url, int64_t timeout_ms, int attempts) {
    // The configuration has checked it.
    const http::http_url to = http::parse_http_url(url).value();
    return [to, timeout_ms, attempts](const notice& n) -> std::optional<std::string> {
        const std::string body = notice_json(n);
        std::string problem;
        for (int i = 0; i < attempts; ++i) {
            if (i > 0) std::this_thread::sleep_for(std::chrono::seconds(i));
            http::post_outcome res = http::post(to, "application/json", body, std::chrono::milliseconds(timeout_ms));
            if (res.status >= 200 && res.status < 300) return std::nullopt;
            problem = res.status ? "answered " + std::to_string(res.status) : res.error;
        }
        return problem + " (" + std::to_string(attempts) + (attempts == 1 ? " attempt)" : " attempts)");
    };
}

}  // namespace bwd
