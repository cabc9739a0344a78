#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QBoxLayout>
#include <QLayout>
#include <QWidget>

#include <string>
#include <vector>

namespace veltrik::testing {

// One application for the widget tests, on the offscreen platform whatever display there is.
inline QApplication& widgetApplication() {
    static int argc = 1;
    static char name[] = "veltrik-widget-tests";
    static char* argv[] = {name, nullptr};
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Never destroyed: at exit Qt's own globals (the input devices' registry) may be gone before a
    // static application would be, and its destruction would then crash.
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// What a widget shows, one line per row in layout order, hidden rows left out: labels by their
// text, a leading symbol as "(name)", buttons as "[title]", the toggle as "[x] title" or
// "[ ] title", dividers as "--". The parts of a horizontal row are joined by spaces.
inline std::string describeWidget(const QWidget* widget) {
    if (auto* box = qobject_cast<const QCheckBox*>(widget))
        return std::string(box->isChecked() ? "[x] " : "[ ] ") + box->text().toStdString();
    if (auto* button = qobject_cast<const QAbstractButton*>(widget)) return "[" + button->text().toStdString() + "]";
    if (auto* label = qobject_cast<const QLabel*>(widget)) {
        const QVariant symbol = label->property("symbol");
        if (symbol.isValid()) return "(" + symbol.toString().toStdString() + ")";
        return label->text().toStdString();
    }
    if (auto* frame = qobject_cast<const QFrame*>(widget); frame && frame->frameShape() == QFrame::HLine) return "--";
    return {};
}

inline void describeInto(const QWidget* root, const QLayout* layout, std::vector<std::string>& lines) {
    for (int i = 0; i < layout->count(); ++i) {
        const QWidget* widget = layout->itemAt(i)->widget();
        if (!widget || !widget->isVisibleTo(root)) continue;
        if (widget->layout()) {
            if (qobject_cast<const QHBoxLayout*>(widget->layout())) {
                std::vector<std::string> parts;
                describeInto(root, widget->layout(), parts);
                std::string joined;
                for (const auto& part : parts) joined += (joined.empty() ? "" : " ") + part;
                if (!joined.empty()) lines.push_back(joined);
            } else {
                describeInto(root, widget->layout(), lines);
            }
            continue;
        }
        if (auto text = describeWidget(widget); !text.empty()) lines.push_back(text);
    }
}

inline std::vector<std::string> describe(const QWidget* root) {
    std::vector<std::string> lines;
    if (root->layout()) describeInto(root, root->layout(), lines);
    return lines;
}

} // namespace veltrik::testing
