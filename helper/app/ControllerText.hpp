#pragma once

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>

// Number and error texts of the controller's files and messages: locale-independent.
namespace veltrik::ControllerText {

inline std::string decimal(std::int64_t value) {
    char buffer[24];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// As "%.Nf" formats it in the C locale.
inline std::string fixed(double value, int precision) {
    char buffer[400];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, precision);
    if (error != std::errc()) return "nan";
    return std::string(buffer, end);
}

inline std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

} // namespace veltrik::ControllerText
