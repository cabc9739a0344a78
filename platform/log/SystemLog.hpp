#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

enum class LogLevel { debug, info, standard, error };

// The system log: messages with a category, kept by the platform's logging service.
class SystemLog {
public:
    virtual ~SystemLog() = default;
    virtual bool accepts(LogLevel level) const = 0;
    virtual void write(std::string_view category, LogLevel level, std::string_view message) = 0;
};

// syslog(3) with the given ident; the category leads the message.
class SyslogSystemLog final : public SystemLog {
public:
    explicit SyslogSystemLog(std::string ident);
    ~SyslogSystemLog() override;
    bool accepts(LogLevel level) const override;
    void write(std::string_view category, LogLevel level, std::string_view message) override;

private:
    std::string ident_; // openlog keeps the pointer
};

// Keeps every message in memory, for tests.
class MemorySystemLog final : public SystemLog {
public:
    struct Entry {
        std::string category;
        LogLevel level;
        std::string message;
        bool operator==(const Entry&) const = default;
    };
    bool accepts(LogLevel) const override { return true; }
    void write(std::string_view category, LogLevel level, std::string_view message) override;
    std::vector<Entry> entries() const;

private:
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

// The process's system log; when none is installed yet, installs the one `make` returns.
std::shared_ptr<SystemLog> systemLog(const std::function<std::shared_ptr<SystemLog>()>& make);
void setSystemLog(std::shared_ptr<SystemLog> log);

} // namespace veltrik
