#pragma once

#include "core/base/Geometry.hpp"
#include "core/smart/SmartVoice.hpp"

#include <string>
#include <string_view>

// The fixed texts smart selection answers with.
namespace veltrik::SmartTexts {

inline constexpr std::string_view nothingForTheMac = "Nothing for the Mac to find.";
inline constexpr std::string_view allowAccessibility = "Allow Accessibility for Quorvantel Helper.";
inline constexpr std::string_view noTextField =
    "Put the cursor in a text field first (or this app has no Accessibility text).";
inline constexpr std::string_view foundButNotSelected = "Found the text but couldn't select it.";
inline constexpr std::string_view selectionRefused = "This app didn't accept the selection.";
inline constexpr std::string_view previewExpired = "That preview expired; try again.";
// A plan from the screen whose words no window can be told to hold, or whose words the helper's
// own window shows: asking again would answer the same, so these say what to do instead.
inline constexpr std::string_view noWindowForText =
    "Couldn't tell which window shows that text; click in that window, then try again.";
inline constexpr std::string_view helperWindowOverText =
    "Quorvantel Helper's own window shows that text; move it aside, then try again.";
inline constexpr std::string_view noTextUnderPointer = "No text under the pointer.";
inline constexpr std::string_view screenAppName = "screen";

inline std::string notOnScreen(std::string_view phrase) {
    return "Couldn't find \u201c" + std::string(phrase) + "\u201d on screen.";
}

inline SmartSelectResult result(SmartSelectResult::Method method, std::string appName, std::string detail) {
    SmartSelectResult r;
    r.method = method;
    r.appName = std::move(appName);
    r.detail = std::move(detail);
    return r;
}

inline SmartSelectResult failure(std::string_view detail, std::string appName = {}) {
    return result(SmartSelectResult::Method::none, std::move(appName), std::string(detail));
}

} // namespace veltrik::SmartTexts
