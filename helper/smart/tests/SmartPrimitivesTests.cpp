#include "core/smart/UnicodeText.hpp"
#include "helper/smart/SmartSelector.hpp"
#include "helper/smart/tests/SmartFixture.hpp"
#include "platform/windows/MemoryWindowSystem.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

using namespace veltrik;
using App = SmartSelector::App;
using veltrik::smarttest::Sleepers;

namespace {

struct CandidateAppsTest : ::testing::Test {
    Sleepers running{3};
    MemoryWindowSystem desktop;
    std::int32_t notes = 0, mail = 0, nameless = 0;
    const std::int32_t own = std::int32_t(::getpid());
    const std::int32_t gone = 0x3ffffff0; // no such process

    void SetUp() override {
        ASSERT_EQ(running.pids.size(), 3u);
        notes = running.pids[0];
        mail = running.pids[1];
        nameless = running.pids[2];
        desktop.names = {{notes, "Notes"}, {mail, "Mail"}, {gone, "Ghost"}, {own, "Helper"}};
        const auto add = [&](std::uint32_t id, std::int32_t pid, int layer) {
            MemoryWindowSystem::Window w;
            w.entry = {id, pid, layer, std::nullopt, Rect{{0, 0}, {100, 100}}};
            desktop.stack.push_back(w);
        };
        add(1, own, 0);      // the helper itself
        add(2, mail, 20);    // a dock window of Mail: not a normal window
        add(3, notes, 0);
        add(4, notes, 0);    // a second window of the same app
        add(5, gone, 0);     // its process has ended
        add(6, mail, 0);
        add(7, nameless, 0);
    }
    std::vector<App> candidates(std::string_view hint) { return SmartSelector::candidateApps(desktop, hint, own); }
};

TEST_F(CandidateAppsTest, OneEntryPerAppFrontToBack) {
    const std::vector<App> all{{notes, "Notes"}, {mail, "Mail"}, {nameless, std::nullopt}};
    EXPECT_EQ(candidates(""), all);
    EXPECT_EQ(candidates(" \t "), all);
}

TEST_F(CandidateAppsTest, TheHintNarrowsBothWaysAndNeverEmptiesTheList) {
    const std::vector<App> all{{notes, "Notes"}, {mail, "Mail"}, {nameless, std::nullopt}};
    struct Case {
        const char* hint;
        std::vector<App> expected;
    };
    const Case cases[] = {
        {"  Notes ", {{notes, "Notes"}}},
        {"NOT", {{notes, "Notes"}}},              // the name contains the hint
        {"my notes app", {{notes, "Notes"}}},     // the hint contains the name
        {"notes and mail", {{notes, "Notes"}, {mail, "Mail"}}},
        {"calendar", all},                        // no match keeps every app
        {"Ghost", all},                           // an app that no longer runs is never a candidate
        {"~", {{nameless, std::nullopt}}},        // a nameless app matches only a hint with "~"
        {"MAIL", {{mail, "Mail"}}},               // the dock window does not hide the normal one
    };
    for (const auto& c : cases) EXPECT_EQ(candidates(c.hint), c.expected) << c.hint;
}

TEST(DetailText, KeepsNinetyCharactersAndShortensLongerTexts) {
    const std::string ninety = std::string(45, 'a') + "\n" + std::string(44, 'b');
    EXPECT_EQ(SmartSelector::detailText(ninety), std::string(45, 'a') + " " + std::string(44, 'b'));
    EXPECT_EQ(SmartSelector::detailText(" \t" + ninety + "\t "), std::string(45, 'a') + " " + std::string(44, 'b'));

    std::string head, tail;
    for (int i = 0; i < 60; ++i) head += char('a' + i % 26);
    for (int i = 0; i < 25; ++i) tail += char('A' + i % 26);
    const std::string ninetyOne = head + "123456" + tail;
    const auto shortened = SmartSelector::detailText(ninetyOne);
    EXPECT_EQ(shortened, head + " \u2026 " + tail);
    EXPECT_EQ(unicode::graphemeCount(shortened), 88u);

    // Characters are grapheme clusters: a flag and an accented letter count one each.
    const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7", accented = "e\xCC\x81";
    std::string clusters;
    for (int i = 0; i < 45; ++i) clusters += flag + accented;
    EXPECT_EQ(SmartSelector::detailText(clusters), clusters); // 90 clusters
    const auto cut = SmartSelector::detailText(clusters + "z");
    EXPECT_EQ(unicode::graphemeCount(cut), 88u);
    EXPECT_EQ(cut.substr(cut.size() - 1), "z");

    // Only line feeds become spaces; a carriage return stays and is not trimmed.
    EXPECT_EQ(SmartSelector::detailText("\rab\n"), "\rab");
}

} // namespace
