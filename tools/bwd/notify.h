// Notices of what happens to clients (a quota warning, over quota, a
// release, a period rollover, a device seen for the first time), handed on by a notifier: to a program of the
// administrator's choice, run directly (never through a shell) with the
// facts in BW_* environment variables and as one JSON object on its
// standard input, killed past its timeout; or to a webhook, POSTed as that
// JSON object, retried.  The daemon only queues a notice; one worker thread
// per notifier delivers them, one at a time, so that counting never waits.
// A full queue drops the notice, counted.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bwd {

// The payload's layout, in its "version" field and BW_VERSION.
inline constexpr int kNoticeVersion = 1;

struct notice {
    std::string event;  // "warning", "over-quota", "release", "rollover", "new-device"
    int64_t time = 0;
    std::string ip, mac;                  // empty for a rollover
    std::optional<int> percent;           // warning
    std::string direction;                // warning: "down" or "up"; empty when not known
    std::optional<uint64_t> used, quota;  // warning, when known
    std::string reason;                   // release: "rollover" when a period's end released it
    int64_t period_start = 0, period_end = 0;
};

// {"version":1,"event":"warning","time":...,"ip":...,"mac":...,
// "percent":80,"direction":"down","used":...,"quota":...,"reason":...,
// "period_start":...,"period_end":...}; fields without a value left out.
std::string notice_json(const notice& n);
// BW_VERSION, BW_EVENT, BW_TIME, BW_IP, BW_MAC, BW_PERCENT, BW_DIRECTION,
// BW_USED, BW_QUOTA, BW_REASON, BW_PERIOD_START, BW_PERIOD_END ("NAME=value"), the
// same fields left out.
std::vector<std::string> notice_environment(const notice& n);

// One delivery: none when it went through, else what went wrong.
using delivery = std::function<std::optional<std::string>(const notice&)>;

// `program`: an absolute path; `timeout_ms`: how long one run may take.
delivery exec_delivery(std::string program, int64_t timeout_ms);
// `url`: http:// (see http/client.h); each attempt takes at most
// `timeout_ms`; a refused or failed POST (no 2xx answer) is tried
// `attempts` times in all, a second, then two, ... apart.
delivery webhook_delivery(std::string url, int64_t timeout_ms, int attempts);

class notifier {
public:
    // `what` names it in the log ("exec /usr/local/bin/hook").
    notifier(std::string what, delivery deliver, size_t queue_limit = 256);
    ~notifier();  // lets the delivery under way finish (or time out); drops the rest
    notifier(const notifier&) = delete;
    notifier& operator=(const notifier&) = delete;

    // Never waits; false when the queue is full and the notice dropped.
    bool post(notice n);
    // What went wrong since the last call, as log lines, for the daemon's
    // thread to log.
    std::vector<std::string> take_problems();
    const std::string& what() const { return what_; }
    uint64_t dropped() const;
    uint64_t failed() const;
    // Blocks until the queue is empty and no run is under way (for tests
    // and for a daemon that stops).
    void drain();

private:
    void work();

    std::string what_;
    delivery deliver_;
    size_t limit_;
    mutable std::mutex m_;
    std::condition_variable wake_, idle_;
    std::deque<notice> queue_;
    std::vector<std::string> problems_;
    uint64_t dropped_ = 0, failed_ = 0;
    bool busy_ = false, stopping_ = false;
    std::thread worker_;
};

}  // namespace bwd
