// The daemon's presence on a machine: bwd holds an flock on one file
// (/run/bandwidth/bwd.lock) for as long as it runs, so that a second bwd does not
// start beside it and bwctl knows that a change to the module would be
// undone at the daemon's next sample.
#pragma once

#include <string>

namespace manager {

// In a directory of its own, which the service's unit makes writable
// (RuntimeDirectory) while the rest of the file system is read-only to it.
inline constexpr char kDaemonLockPath[] = "/run/bandwidth/bwd.lock";

class daemon_lock {
public:
    // Creates the file (and its directory) if need be and takes the lock.  Throws error: EAGAIN
    // when another process holds it, the open's errno when the file cannot
    // be opened.
    explicit daemon_lock(const std::string& path);
    ~daemon_lock();
    daemon_lock(const daemon_lock&) = delete;
    daemon_lock& operator=(const daemon_lock&) = delete;

private:
    int fd_ = -1;
};

// True while a process holds the lock of `path`.
bool daemon_running(const std::string& path);

}  // namespace manager
