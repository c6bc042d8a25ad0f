// The kernel log, captured exactly as printed: no level prefix, no line feed
// added.  BW_HOST_LOG_STDERR set in the environment echoes it to stderr.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "module/host/host.h"
#include "module/kernel_services.h"

namespace host {
namespace {

std::mutex g_log_mutex;
std::string g_log;

bool echo_to_stderr()
{
    static const bool echo = std::getenv("BW_HOST_LOG_STDERR") != nullptr;
    return echo;
}

}  // namespace

std::string log_text()
{
    std::lock_guard<std::mutex> guard(g_log_mutex);
    return g_log;
}

void log_clear()
{
    std::lock_guard<std::mutex> guard(g_log_mutex);
    g_log.clear();
}

}  // namespace host

extern "C" int ks_printk(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list again;
    va_copy(again, args);
    int len = std::vsnprintf(nullptr, 0, fmt, args);
    va_end(args);
    if (len < 0) {
        va_end(again);
        return 0;
    }
    std::string text(static_cast<size_t>(len), '\0');
    std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    {
        std::lock_guard<std::mutex> guard(host::g_log_mutex);
        host::g_log += text;
    }
    if (host::echo_to_stderr())
        std::fputs(text.c_str(), stderr);
    return len;
}
