// Failures the manager library reports: what went wrong in words a user
// can act on, and the error number behind it.
#pragma once

#include <stdexcept>
#include <string>

namespace manager {

class error : public std::runtime_error {
public:
    error(int code, const std::string& what) : std::runtime_error(what), code_(code) {}
    int code() const { return code_; }  // a positive errno value, 0 when none applies

private:
    int code_;
};

// An error number the kernel returned for a request, in words: the common
// causes get a hint of what to do, the rest strerror's text.
std::string describe_kernel_error(int code);

}  // namespace manager
