/*
 * Exercises the file, memory and keyring-or-file secret stores, checking statuses, problem texts,
 * file modes and what is left on disk. The file store cases first plant files, links or folders
 * under a temporary path, then look at how the store answers and whether the planted things
 * changed. The composite cases put a memory store in the keyring's place, make its lookups or
 * writes fail on request, and open the same folder through a second file store to see where an
 * item landed. Tests build their own stores and folders, so no state passes from one to the next.
 */
#include "platform/secrets/FileSecretStore.hpp"
#include "platform/secrets/KeyringOrFileSecretStore.hpp"
#include "platform/secrets/MemorySecretStore.hpp"
#include "platform/secrets/tests/TempDirectory.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <thread>

using namespace veltrik;
using veltrik::test::TempDirectory;

namespace {

SecretBytes secret(std::string_view text) { return SecretBytes(text.begin(), text.end()); }

std::string text(const SecretBytes& b) { return std::string(b.begin(), b.end()); }

// lstat looks at a link itself, not at its target. The mask keeps the permission bits plus
// set-uid, set-gid and sticky, so a regular file with st_mode 0100600 gives 0600. A path that
// cannot be examined gives 0, which no mode expected below equals.
mode_t modeOf(const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

} // namespace

TEST(FileSecretStore, StoresReplacesAndRemoves) {
    TempDirectory tmp;
    const auto dir = tmp.path() / "a" / "VeltrikHelper"; // missing parents are made
    FileSecretStore store(dir);
    // The folder does not exist yet, and that has to count as absence, not as a failure.
    EXPECT_EQ(store.lookup("item").status, SecretStatus::notFound);
    ASSERT_TRUE(store.store("item", "label", secret("first")).ok());
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(store.pathFor("item")), 0600u);
    auto found = store.lookup("item");
    EXPECT_EQ(found.status, SecretStatus::ok);
    EXPECT_EQ(text(found.data), "first");

    // The two texts differ in length (5 and 14 bytes), so a replacement that mixed old and new
    // bytes would show.
    ASSERT_TRUE(store.store("item", "label", secret("second, longer")).ok());
    EXPECT_EQ(text(store.lookup("item").data), "second, longer");
    EXPECT_EQ(modeOf(store.pathFor("item")), 0600u);
    // Only the item itself is left in the folder: no temporary files.
    int entries = 0;
    // The iterator leaves out "." and ".." but lists hidden names, so a leftover dot file would be
    // counted too.
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++entries;
    EXPECT_EQ(entries, 1);

    EXPECT_TRUE(store.remove("item").ok());
    // The second removal finds nothing to delete and must still succeed, so callers need not check
    // for the item first.
    EXPECT_TRUE(store.remove("item").ok());
    EXPECT_EQ(store.lookup("item").status, SecretStatus::notFound);
}

// In the table's cases something is in the way, but it is not a readable regular file. A notFound
// there would make the secret look as if it had never been stored, so failed with a problem text
// is required.
TEST(FileSecretStore, UnreadableItemsAreFailuresNotAbsence) {
    struct Case {
        const char* name;
        // Lambdas without captures convert to this pointer, which lets each setup sit in its table
        // row.
        void (*prepare)(const std::filesystem::path& dir);
    };
    const Case cases[] = {
        {"item is a folder", [](const std::filesystem::path& d) { std::filesystem::create_directories(d / "item"); }},
        {"item is a symbolic link",
         [](const std::filesystem::path& d) {
             std::filesystem::create_directories(d);
             // The temporary stream is destroyed at the end of the statement, so the content is on
             // disk before the link is made.
             std::ofstream(d / "target") << "x";
             // The link's target exists and can be read, so a store that followed links would
             // answer ok with "x".
             std::filesystem::create_symlink(d / "target", d / "item");
         }},
        {"folder is a file",
         [](const std::filesystem::path& d) {
             // Only the parent is made, leaving the store's own path free to become a regular
             // file.
             std::filesystem::create_directories(d.parent_path());
             std::ofstream(d) << "x";
         }},
    };
    for (const auto& c : cases) {
        TempDirectory tmp;
        const auto dir = tmp.path() / "store";
        c.prepare(dir);
        FileSecretStore store(dir);
        const auto found = store.lookup("item");
        EXPECT_EQ(found.status, SecretStatus::failed) << c.name;
        EXPECT_FALSE(found.problem.empty()) << c.name;
    }
    TempDirectory tmp;
    FileSecretStore store(tmp.path());
    // A name with a slash would lead out of the folder or into one below it, so it is refused for
    // reading as well as for writing.
    EXPECT_EQ(store.lookup("../item").status, SecretStatus::failed);
    EXPECT_EQ(store.store("a/b", "", secret("x")).status, SecretStatus::failed);
}

// Every row takes the same steps: make the folder, plant the file, open a store, look up, then
// compare modes and content. Rows without a problem text must be read, with the mode narrowed to
// 0600 where it was wider. The others must fail, say why and leave the planted file untouched.
TEST(FileSecretStore, PlantedFilesAndFoldersAreRefusedAndNeverWrittenOver) {
    // Each case plants the item (and its folder) as another local user could; "other" means the
    // files belong to someone else than the store's user (the store is told which user it serves,
    // so this runs as any user).
    const uid_t me = ::geteuid();
    // Any uid but the caller's will do. Giving the files to another user instead would need the
    // privileges of chown.
    const uid_t someoneElse = me + 4242;
    struct Case {
        const char* name;
        bool othersOwn;    // the store serves someoneElse, so what the test made is foreign
        mode_t folderMode; // 0: the folder as TempDirectory makes it (0700)
        // For the link row this is the mode of the link's target.
        mode_t fileMode;
        bool symlink;
        const char* problem; // empty: trusted; the item is then read
        // Expected after the lookup: 0644 and 0640 have become 0600, while a refused file keeps
        // its mode, such as 0664.
        mode_t modeAfter;
    };
    const Case cases[] = {
        {"the user's own 0600 file", false, 0, 0600, false, "", 0600},
        {"the user's own file at 0644 (a restore)", false, 0, 0644, false, "", 0600},
        {"the user's own file at 0640", false, 0, 0640, false, "", 0600},
        {"a file of another user", true, 0, 0600, false, "belongs to another user (uid ", 0600},
        {"a file others may change (0664)", false, 0, 0664, false, "can be changed by other users (mode 0664)", 0664},
        {"a file anyone may change (0666)", false, 0, 0666, false, "can be changed by other users (mode 0666)", 0666},
        {"a folder anyone may change (0777)", false, 0777, 0600, false, "can be changed by other users (mode 0777)", 0600},
        {"a symbolic link to the user's own file", false, 0, 0600, true, "is a symbolic link", 0600},
    };
    for (const auto& c : cases) {
        TempDirectory tmp;
        const auto dir = tmp.path() / "VeltrikHelper";
        ::mkdir(dir.c_str(), 0700);
        // chmod ignores the umask, unlike the mode passed to mkdir: with a umask of 022, mkdir
        // with 0777 would give 0755 and the row would test something else.
        if (c.folderMode) ::chmod(dir.c_str(), c.folderMode);
        const auto item = dir / "item";
        // In the link row the file lies outside the store's folder with only the link inside, so
        // the checks at the end examine the target and show that nothing was changed through the
        // link.
        const auto planted = c.symlink ? tmp.path() / "elsewhere" : item;
        std::ofstream(planted) << "planted";
        ::chmod(planted.c_str(), c.fileMode);
        if (c.symlink) std::filesystem::create_symlink(planted, item);
        FileSecretStore store(dir, c.othersOwn ? someoneElse : me);

        const auto found = store.lookup("item");
        // An empty problem text has the terminator as its first character, which picks the rows
        // that must be read.
        if (!*c.problem) {
            // A failed ASSERT leaves the whole test, so later rows are not run; the EXPECT checks
            // carry on.
            ASSERT_EQ(found.status, SecretStatus::ok) << c.name << ": " << found.problem;
            EXPECT_EQ(text(found.data), "planted") << c.name;
            // A mode that was closed is said, for the log.
            EXPECT_EQ(found.place.empty(), c.fileMode == 0600) << c.name << ": " << found.place;
        } else {
            EXPECT_EQ(found.status, SecretStatus::failed) << c.name;
            // Only a part of the text is compared, because paths and uids differ between runs:
            // "belongs to another user (uid " stops right before the number.
            EXPECT_NE(found.problem.find(c.problem), std::string::npos) << c.name << ": " << found.problem;
            EXPECT_FALSE(found.advice.empty()) << c.name;
            EXPECT_TRUE(found.data.empty()) << c.name;
            // Nothing goes into a folder that is not safe; the planted file stays as it was.
            if (c.othersOwn || c.folderMode) {
                // The name "other" is not in the folder yet, so the refusal must come from the
                // folder and not from an existing item.
                EXPECT_FALSE(store.store("other", "", secret("mine")).ok()) << c.name;
            }
        }
        EXPECT_EQ(modeOf(planted), c.modeAfter) << c.name;
        EXPECT_EQ(modeOf(dir), c.folderMode ? c.folderMode : 0700u) << c.name << ": the folder is left as it is";
        // Read directly rather than through the store, so the comparison is with the bytes on
        // disk. The empty braces give the end-of-stream iterator.
        std::ifstream in(planted);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "planted") << c.name;
    }
}

// Two stores share one folder: the first creates it as the current user, the second is told that
// it serves a different uid. The refusal has to name the folder rather than the item, and the
// refused write must leave the first store's item as it was.
TEST(FileSecretStore, AFolderOfAnotherUserIsRefused) {
    TempDirectory tmp;
    const auto dir = tmp.path() / "VeltrikHelper";
    FileSecretStore mine(dir);
    ASSERT_TRUE(mine.store("item", "", secret("mine")).ok());
    FileSecretStore theirs(dir, ::geteuid() + 4242);
    const auto found = theirs.lookup("item");
    EXPECT_EQ(found.status, SecretStatus::failed);
    // The uid in the message is that of the folder's real owner, here the caller, not the one the
    // second store serves.
    EXPECT_NE(found.problem.find("the folder " + dir.string() + " belongs to another user (uid " +
                                 std::to_string(::geteuid())),
              std::string::npos)
        << found.problem;
    EXPECT_FALSE(theirs.store("item", "", secret("over it")).ok());
    EXPECT_EQ(text(mine.lookup("item").data), "mine");
}

// A second thread exchanges the two names in a loop while this one makes 20000 lookups and 5000
// attempts to store. A store that checked the path and then opened it by name again could land in
// the open folder between the two steps, which the counters would show.
TEST(FileSecretStore, AFolderSwappedAfterItsCheckIsNeverReadNorWrittenThrough) {
    // Someone who may rename in the folder's parent swaps, again and again, the user's folder with
    // a link to a folder anyone may change, which holds a key file of the user's own. Every answer
    // must come from one folder: the one checked.
    TempDirectory tmp;
    const auto dir = tmp.path() / "VeltrikHelper", link = tmp.path() / "swap", open = tmp.path() / "open";
    FileSecretStore store(dir);
    ASSERT_TRUE(store.store("item", "", secret("mine")).ok());
    ::mkdir(open.c_str(), 0700);
    ::chmod(open.c_str(), 0777);
    // The content differs from the "mine" stored above, so each successful lookup tells which
    // folder it was read from.
    std::ofstream(open / "item") << "planted";
    ::chmod((open / "item").c_str(), 0600);
    std::filesystem::create_symlink(open, link);

    // Both threads use these two, hence atomics: this thread sets stop, the swapper counts the
    // exchanges that succeeded.
    std::atomic<bool> stop{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop) {
            // RENAME_EXCHANGE swaps both names in one atomic step, so dir is always either the
            // real folder or the link. Two plain renames would leave moments with no folder, and
            // lookups would then answer notFound for a reason this test is not about.
            if (::renameat2(AT_FDCWD, dir.c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    int fromTheOpenFolder = 0, intoTheOpenFolder = 0, mine = 0, refused = 0;
    for (int i = 0; i < 20000; ++i) {
        const auto found = store.lookup("item");
        // The conditional yields one of the two counters itself, and that one is incremented.
        // Every status but ok counts as refused.
        if (found.status == SecretStatus::ok) ++(text(found.data) == "planted" ? fromTheOpenFolder : mine);
        else ++refused;
        // Another item, so that what is read above stays what was planted.
        if (i % 4 == 0 && store.store("new", "", secret("mine")).ok() && std::filesystem::exists(open / "new")) {
            // Removed at once, or a single write that landed here would be counted again at each
            // later store.
            ++intoTheOpenFolder;
            std::filesystem::remove(open / "new");
        }
    }
    stop = true;
    // Joined before the first ASSERT below: returning from the test with the thread still joinable
    // would end the process through std::terminate.
    swapper.join();
    std::cout << "swaps " << swaps << ", the user's key " << mine << ", refused " << refused << ", read from the open folder "
              << fromTheOpenFolder << "\n";
    // Where the file system cannot exchange names, swaps stays 0 and the test fails here instead
    // of passing without having raced at all.
    ASSERT_GT(swaps, 1000) << "the folder was hardly swapped";
    // Both counts must be above zero, or the loop has met only one of the two positions: the real
    // folder gives "mine", the link a refusal.
    EXPECT_GT(mine, 0);
    EXPECT_GT(refused, 0);
    EXPECT_EQ(fromTheOpenFolder, 0) << "a key file was read from the folder anyone may change";
    EXPECT_EQ(intoTheOpenFolder, 0) << "the key was written into the folder anyone may change";
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(open)) ++entries;
    // The one entry is the planted item; a temporary file left by an interrupted store would make
    // it more.
    EXPECT_EQ(entries, 1) << "nothing was left in the folder anyone may change";
}

// Storing a name again replaces its data but keeps the label of the first call. A requested
// failure covers the lookups without touching the items, so "b" is back once the failure is
// lifted.
TEST(MemorySecretStore, KeepsTheFirstLabelAndFailsOnRequest) {
    MemorySecretStore store;
    ASSERT_TRUE(store.store("item", "first label", secret("a")).ok());
    ASSERT_TRUE(store.store("item", "second label", secret("b")).ok());
    EXPECT_EQ(store.item("item"), (MemorySecretStore::Item{"first label", secret("b")}));
    store.failLookups(SecretStatus::failed, "locked");
    EXPECT_EQ(store.lookup("item").status, SecretStatus::failed);
    EXPECT_EQ(store.lookup("item").problem, "locked");
    store.failLookups(std::nullopt);
    EXPECT_EQ(text(store.lookup("item").data), "b");
}

namespace {

// Bundles the store under test with direct access to both of its halves, so a test can prepare or
// inspect either one without going through the composite. tmp is declared first because files is
// built from its path, and because members are destroyed in reverse order, which keeps the folder
// until both stores are gone.
struct Composite {
    TempDirectory tmp;
    // Not owned: it points to the memory store handed over to store and is valid only as long as
    // that one keeps it.
    MemorySecretStore* keyring;
    std::unique_ptr<KeyringOrFileSecretStore> store;
    FileSecretStore files{tmp.path()};

    Composite() {
        auto k = std::make_unique<MemorySecretStore>();
        // Taken before the move below, which leaves k empty.
        keyring = k.get();
        store = std::make_unique<KeyringOrFileSecretStore>(std::move(k), tmp.path());
    }
    // The marker is expected after a write that reached the keyring, and not after one that went
    // to a file alone.
    bool marked() const { return std::filesystem::exists(store->markerFor("item")); }
};

} // namespace

TEST(KeyringOrFileSecretStore, UsesFilesWhenNoKeyringAnswers) {
    Composite c;
    c.keyring->failLookups(SecretStatus::unavailable, "no session bus");
    c.keyring->failWrites(SecretStatus::unavailable, "no session bus");
    // Nothing was ever put into the keyring here, so its silence counts as having no item. Once it
    // has taken the item, the same silence must be a failure, as a later test shows.
    EXPECT_EQ(c.store->lookup("item").status, SecretStatus::notFound);
    ASSERT_TRUE(c.store->store("item", "label", secret("in a file")).ok());
    EXPECT_EQ(text(c.files.lookup("item").data), "in a file");
    EXPECT_EQ(text(c.store->lookup("item").data), "in a file");
    EXPECT_FALSE(c.marked());
}

TEST(KeyringOrFileSecretStore, MovesAFileItemIntoTheKeyring) {
    Composite c;
    ASSERT_TRUE(c.files.store("item", "", secret("old home")).ok());
    // The keyring answers but has nothing yet: the file copy is still found.
    EXPECT_EQ(text(c.store->lookup("item").data), "old home");
    // A write the keyring accepts must also delete the file copy: files win over the keyring on
    // lookup, so a copy left behind would go on answering "old home".
    ASSERT_TRUE(c.store->store("item", "label", secret("new home")).ok());
    EXPECT_EQ(c.keyring->item("item"), (MemorySecretStore::Item{"label", secret("new home")}));
    EXPECT_EQ(c.files.lookup("item").status, SecretStatus::notFound); // no stale copy left
    EXPECT_TRUE(c.marked());
    EXPECT_EQ(text(c.store->lookup("item").data), "new home");
}

TEST(KeyringOrFileSecretStore, AKeyringThatStopsAnsweringIsAFailureToReadButTakesNoWrite) {
    Composite c;
    ASSERT_TRUE(c.store->store("item", "label", secret("in the keyring")).ok());
    c.keyring->failLookups(SecretStatus::unavailable, "no session bus");
    c.keyring->failWrites(SecretStatus::unavailable, "no session bus");
    const auto found = c.store->lookup("item");
    // The keyring took this item earlier, so notFound would hide that a secret exists.
    EXPECT_EQ(found.status, SecretStatus::failed);
    EXPECT_NE(found.problem.find("no session bus"), std::string::npos);
    // A new item goes to the file, which is found first from then on.
    const auto stored = c.store->store("item", "label", secret("elsewhere"));
    ASSERT_TRUE(stored.ok()) << stored.problem;
    // place tells where the item went and also why the keyring did not take it, so even a success
    // carries the keyring's problem.
    EXPECT_NE(stored.place.find("no session bus"), std::string::npos) << stored.place;
    EXPECT_EQ(text(c.files.lookup("item").data), "elsewhere");
    EXPECT_EQ(text(c.store->lookup("item").data), "elsewhere");
}

// For a write, failed and unavailable have the same outcome: the call succeeds with the item in
// the file.
TEST(KeyringOrFileSecretStore, AKeyringThatCannotStoreLeavesTheItemInTheFile) {
    // Each case: how the keyring refuses; the item must land in the file and be found there.
    const struct {
        const char* name;
        SecretStatus status;
        const char* problem;
    } cases[] = {
        {"no default collection", SecretStatus::failed, "the keyring has no default collection"},
        {"locked", SecretStatus::failed, "the keyring is locked"},
        {"no answer in time", SecretStatus::unavailable, "the keyring did not answer within 1000 ms"},
    };
    for (const auto& k : cases) {
        // A new one for each row, so that no item or marker carries over.
        Composite c;
        c.keyring->failWrites(k.status, k.problem);
        const auto stored = c.store->store("item", "label", secret("kept"));
        ASSERT_TRUE(stored.ok()) << k.name << ": " << stored.problem;
        EXPECT_NE(stored.place.find(c.files.pathFor("item").string()), std::string::npos) << k.name;
        EXPECT_NE(stored.place.find(k.problem), std::string::npos) << k.name << ": " << stored.place;
        EXPECT_EQ(modeOf(c.files.pathFor("item")), 0600u) << k.name;
        EXPECT_FALSE(c.keyring->item("item")) << k.name;
        // Only writes were made to fail, so the keyring can answer here that it has nothing; that
        // must not hide the file copy.
        auto found = c.store->lookup("item");
        ASSERT_EQ(found.status, SecretStatus::ok) << k.name;
        EXPECT_EQ(text(found.data), "kept") << k.name;

        // Once the keyring can store, the next write moves the item there and leaves no copy.
        c.keyring->failWrites(std::nullopt);
        const auto moved = c.store->store("item", "label", secret("moved"));
        ASSERT_TRUE(moved.ok()) << k.name;
        // Compared whole: when the keyring takes the item, no reason is added to the place.
        EXPECT_EQ(moved.place, "the keyring") << k.name;
        EXPECT_EQ(c.files.lookup("item").status, SecretStatus::notFound) << k.name;
        EXPECT_EQ(text(c.store->lookup("item").data), "moved") << k.name;
    }
}

TEST(KeyringOrFileSecretStore, TheFileCopyIsTheNewerAndWins) {
    // A keyring item left behind (locked, or older) never hides the file written after it.
    Composite c;
    // Both copies are planted without the composite's own store call, so the file has to win
    // merely by being there.
    c.keyring->setItem("item", {"label", secret("old, in the keyring")});
    ASSERT_TRUE(c.files.store("item", "", secret("new, in the file")).ok());
    EXPECT_EQ(text(c.store->lookup("item").data), "new, in the file");
    c.keyring->failLookups(SecretStatus::failed, "the keyring is locked");
    c.keyring->failWrites(SecretStatus::failed, "the keyring is locked");
    EXPECT_EQ(text(c.store->lookup("item").data), "new, in the file");
    // With the keyring refusing writes, the new value replaces the file copy and must be the one
    // found, although an older item was put in the keyring.
    ASSERT_TRUE(c.store->store("item", "label", secret("newer")).ok());
    EXPECT_EQ(text(c.store->lookup("item").data), "newer");
}

TEST(KeyringOrFileSecretStore, ALockedKeyringWithoutAFileIsAFailure) {
    Composite c;
    ASSERT_TRUE(c.store->store("item", "label", secret("in the keyring")).ok());
    c.keyring->failLookups(SecretStatus::failed, "the keyring is locked");
    const auto found = c.store->lookup("item");
    EXPECT_EQ(found.status, SecretStatus::failed);
    // The text must arrive unchanged here, while the test with an unavailable keyring only asks
    // that it be contained in the problem.
    EXPECT_EQ(found.problem, "the keyring is locked");
}

// The keyring refuses the write, and the fallback folder would lie beneath a regular file, so it
// cannot be created whichever user runs the test. The problem must then hold both reasons, since
// either one alone would hide half of the cause.
TEST(KeyringOrFileSecretStore, StoringFailsOnlyWhenBothStoresFail) {
    TempDirectory tmp;
    std::ofstream(tmp.path() / "blocked") << "a file where the folder should be";
    auto k = std::make_unique<MemorySecretStore>();
    k->failWrites(SecretStatus::failed, "the keyring has no default collection");
    KeyringOrFileSecretStore store(std::move(k), tmp.path() / "blocked" / "VeltrikHelper");
    const auto stored = store.store("item", "label", secret("nowhere"));
    EXPECT_EQ(stored.status, SecretStatus::failed);
    EXPECT_NE(stored.problem.find("the keyring has no default collection"), std::string::npos) << stored.problem;
    EXPECT_NE(stored.problem.find("cannot create folder"), std::string::npos) << stored.problem;
}
