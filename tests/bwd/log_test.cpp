// The daemon's log lines: priority prefixes for the journal only, words
// for a terminal or a file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

#include "tools/bwd/log.h"

namespace {

TEST(Log, PrefixesForTheJournalWordsElsewhere) {
    struct row {
        bwd::priority level;
        const char* journal;
        const char* worded;
    };
    const row rows[] = {
        {bwd::priority::err, "<3>cannot start\n", "error: cannot start\n"},
        {bwd::priority::warning, "<4>cannot start\n", "warning: cannot start\n"},
        {bwd::priority::notice, "<5>cannot start\n", "cannot start\n"},
        {bwd::priority::info, "<6>cannot start\n", "cannot start\n"},
        {bwd::priority::debug, "<7>cannot start\n", "debug: cannot start\n"},
    };
    for (const auto& r : rows) {
        std::ostringstream journal, plain;
        bwd::stream_logger(journal, true, true).write(r.level, "cannot start");
        bwd::stream_logger(plain, true, false).write(r.level, "cannot start");
        EXPECT_EQ(journal.str(), r.journal);
        EXPECT_EQ(plain.str(), r.worded);
    }
    std::ostringstream quiet;
    bwd::stream_logger(quiet).debug("not asked for");
    bwd::stream_logger(quiet).notice("two\nlines");
    EXPECT_EQ(quiet.str(), "two lines\n");
}

TEST(Log, TheJournalIsKnownByTheStreamsDeviceAndInode) {
    struct stat st {};
    ASSERT_EQ(fstat(STDERR_FILENO, &st), 0);
    const std::string own = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
    const char* saved = std::getenv("JOURNAL_STREAM");
    std::string kept = saved ? saved : "";
    struct row {
        const char* value;  // nullptr: unset
        bool journal;
    };
    const row rows[] = {{own.c_str(), true}, {other.c_str(), false}, {"", false}, {"journal", false}, {nullptr, false}};
    for (const auto& r : rows) {
        if (r.value) setenv("JOURNAL_STREAM", r.value, 1);
        else unsetenv("JOURNAL_STREAM");
        EXPECT_EQ(bwd::stderr_is_journal(), r.journal) << (r.value ? r.value : "unset");
    }
    if (saved) setenv("JOURNAL_STREAM", kept.c_str(), 1);
    else unsetenv("JOURNAL_STREAM");
}

}  // namespace
