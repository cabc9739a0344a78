#include "core/client/KivPreview.hpp"

#include "core/client/KivMetrics.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>

namespace veltrik::KivPreview {

namespace {

bool positive(double v) { return v > 0 && std::isfinite(v); }

// Pixel sizes (long side "x" short side) and pixels per inch of the tablets known here.
constexpr std::array<std::pair<std::string_view, double>, 7> screens = {{
    {"2732x2048", 264},
    {"2752x2064", 264},
    {"2388x1668", 264},
    {"2420x1668", 264},
    {"2360x1640", 264},
    {"2160x1620", 264},
    {"2266x1488", 326},
}};

} // namespace

Size panelInches(KivPreset preset) {
    return preset == KivPreset::outer ? KivMetrics::outerInches : KivMetrics::innerInches;
}

std::optional<KivPreviewFrame> frame(KivPreviewMode mode, KivPreset preset, std::optional<double> pointsPerInch,
                                     Size container) {
    const double w = container.width, h = container.height;
    if (mode == KivPreviewMode::off || !positive(w) || !positive(h)) return std::nullopt;
    const Size inches = panelInches(preset);
    const double availableWidth = std::max(w - 2 * margin, 1.0), availableHeight = std::max(h - 2 * margin, 1.0);
    const double fit = std::min(availableWidth / inches.width, availableHeight / inches.height);

    // A figure that is not a number counts as none.
    const std::optional<double> figure =
        pointsPerInch && !std::isnan(*pointsPerInch) ? pointsPerInch : std::nullopt;
    double scale = fit;
    bool shrunk = false;
    if (mode == KivPreviewMode::trueSize && figure && *figure > 0) {
        scale = std::min(fit, *figure);
        shrunk = fit < *figure;
    }
    KivPreviewFrame result;
    const Size size{std::round(inches.width * scale), std::round(inches.height * scale)};
    result.rect = {{std::round((w - size.width) * 0.5), std::round((h - size.height) * 0.5)}, size};
    result.cornerRadius = scale * 0.16;
    result.shrunkToFit = shrunk;
    if (mode == KivPreviewMode::trueSize && !shrunk) result.pointsPerInch = figure;
    return result;
}

std::optional<double> pointsPerInch(double pixelWidth, double pixelHeight, double scale) {
    const double a = std::round(pixelWidth), b = std::round(pixelHeight);
    if (!std::isfinite(a) || !std::isfinite(b)) return std::nullopt;
    if (!positive(scale)) return std::nullopt;
    const double longSide = std::max(a, b), shortSide = std::min(a, b);
    // Every known screen has positive sides of five digits at most; anything else is unknown, and
    // so never has to be turned into an integer.
    if (!(shortSide > 0) || !(longSide < 100000)) return std::nullopt;
    const std::string key = std::to_string(static_cast<long>(longSide)) + "x" +
                            std::to_string(static_cast<long>(shortSide));
    for (const auto& [name, ppi] : screens)
        if (name == key) return ppi / scale;
    return std::nullopt;
}

} // namespace veltrik::KivPreview
