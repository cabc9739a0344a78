/*
 * Sends messages to syslog or keeps them in memory, behind one process-wide pointer. `systemLog`
 * fills that pointer on first need and `setSystemLog` swaps it, both under one global mutex;
 * callers share ownership, so a log they hold outlives its replacement.
 */
#include "platform/log/SystemLog.hpp"

#include <syslog.h>

namespace veltrik {

namespace {

int priority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return LOG_DEBUG;
    case LogLevel::info: return LOG_INFO;
    case LogLevel::standard: return LOG_NOTICE;
    case LogLevel::error: return LOG_ERR;
    }
    return LOG_NOTICE;
}

// Never destroyed: threads still running at exit (a session closing on a server's queue) may
// log after the process's statics have gone.
std::mutex& globalMutex() {
    static auto* m = new std::mutex;
    return *m;
}

std::shared_ptr<SystemLog>& globalLog() {
    static auto* log = new std::shared_ptr<SystemLog>;
    return *log;
}

} // namespace

SyslogSystemLog::SyslogSystemLog(std::string ident) : ident_(std::move(ident)) {
    openlog(ident_.c_str(), LOG_PID, LOG_USER);
}

SyslogSystemLog::~SyslogSystemLog() { closelog(); }

bool SyslogSystemLog::accepts(LogLevel level) const {
    // A mask of 0 changes nothing and returns the current one; for error, priority 3, the bit
    // tested is 8.
    return (setlogmask(0) & LOG_MASK(priority(level))) != 0;
}

void SyslogSystemLog::write(std::string_view category, LogLevel level, std::string_view message) {
    // The message is data, never a format.
    syslog(priority(level), "%.*s: %.*s", int(category.size()), category.data(), int(message.size()),
           message.data());
}

void MemorySystemLog::write(std::string_view category, LogLevel level, std::string_view message) {
    std::lock_guard lock(mutex_);
    entries_.push_back({std::string(category), level, std::string(message)});
}

std::vector<MemorySystemLog::Entry> MemorySystemLog::entries() const {
    // Copying under the lock lets the caller read the result while other threads write.
    std::lock_guard lock(mutex_);
    return entries_;
}

std::shared_ptr<SystemLog> systemLog(const std::function<std::shared_ptr<SystemLog>()>& make) {
    std::lock_guard lock(globalMutex());
    auto& log = globalLog();
    // `make` runs with the mutex held, so two threads cannot both create a log, but it must not
    // call `systemLog` or `setSystemLog` itself. After a null result the next call tries again.
    if (!log) log = make();
    return log;
}

void setSystemLog(std::shared_ptr<SystemLog> log) {
    std::lock_guard lock(globalMutex());
    globalLog() = std::move(log);
}

} // namespace veltrik
