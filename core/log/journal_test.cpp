/*
 * Checks the journal from the logging call to the text on the stream: filtering, entry contents,
 * changing serializers and targets, concurrency and the plain line format. The JournalTest cases
 * share process-wide state, so the fixture points the journal at a string stream and a recording
 * serializer, then puts the threshold and target back. The plain serializer is also tested
 * directly on hand-made entries, and the unconfigured defaults in a child process.
 */
#include "core/log/journal.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace ze::core::log;
using namespace std::chrono;

// Records every entry it is asked to write, and writes a short marker line.
class recording_serializer : public journal_serializer {
public:
    explicit recording_serializer(std::string tag) : tag_(std::move(tag)) {}
    void write(const journal_entry& entry, std::ostream& out) const override {
        // write is const in the interface yet has to record, hence the mutable members; the lock
        // covers the stream as well, so marker lines of concurrent calls don't mix.
        std::lock_guard lock(mutex_);
        entries_.push_back(entry);
        out << tag_ << ':' << entry.message << '\n';
    }
    std::vector<journal_entry> entries() const {
        std::lock_guard lock(mutex_);
        // Returns a copy, so a test can look through it without holding the lock.
        return entries_;
    }

private:
    std::string tag_;
    mutable std::mutex mutex_;
    mutable std::vector<journal_entry> entries_;
};

// Streams the journal writes to during the tests; they live as long as the process
// because the registry keys serializers by stream address.
std::ostringstream& target_a() {
    static std::ostringstream stream;
    return stream;
}
std::ostringstream& target_b() {
    static std::ostringstream stream;
    return stream;
}

// Gives each test empty streams and a fresh recorder. The previous threshold and target are saved
// before anything is changed; the previous sinks can't be read back, so TearDown installs a plain
// serializer instead.
class JournalTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_threshold_ = journal::min_level().load();
        saved_target_ = journal_stream::target();
        target_a().str("");
        target_b().str("");
        journal_stream::target() = &target_a();
        recorder_ = std::make_shared<recording_serializer>("rec");
        journal::set_serializer(recorder_);
    }
    void TearDown() override {
        journal::set_serializer(std::make_shared<plain_journal_serializer>());
        journal_stream::target() = saved_target_;
        journal::min_level() = saved_threshold_;
    }

    std::shared_ptr<recording_serializer> recorder_;
    int saved_threshold_ = 2;
    std::ostream* saved_target_ = nullptr;
};

// Counts how often it is formatted, to show a filtered call formats nothing.
struct counted {
    // A pointer, so that the temporary passed to the journal can report back to a counter in the
    // test.
    int* formatted;
};
std::ostream& operator<<(std::ostream& out, const counted& c) {
    ++*c.formatted;
    return out << "counted";
}

TEST_F(JournalTest, ThresholdDecidesWhichLevelsPass) {
    struct row {
        int threshold;
        journal_level level;
        bool passes;
    };
    // Levels compare by number, not by severity: error is 3, so emit_if drops it at threshold 1
    // and passes it at 3, while -1 stops even info, which is 0.
    const row rows[] = {
        {1, journal_level::debug, false}, {1, journal_level::info, true},  {1, journal_level::warn, true},
        {1, journal_level::error, false}, {2, journal_level::debug, true}, {3, journal_level::error, true},
        {0, journal_level::warn, false},  {-1, journal_level::info, false},
    };
    for (const auto& r : rows) {
        journal::min_level() = r.threshold;
        // The recorder keeps the entries of earlier rows, so each row is judged by the difference.
        auto before = recorder_->entries().size();
        int formatted = 0;
        journal::emit_if(r.level, "value {}", counted{&formatted});
        auto after = recorder_->entries().size();
        EXPECT_EQ(after - before, r.passes ? 1u : 0u)
            << "threshold " << r.threshold << " level " << static_cast<int>(r.level);
        // Exactly one formatting per passing call and none for a filtered one, which shows that
        // the threshold is tested before the message is built.
        EXPECT_EQ(formatted, r.passes ? 1 : 0) << "threshold " << r.threshold;
    }
}

TEST_F(JournalTest, ErrorIsNeverFiltered) {
    // Each of these thresholds is below 3, the number of error, so emit_if would have dropped all
    // four messages.
    for (int threshold : {-5, 0, 1, 2}) {
        journal::min_level() = threshold;
        journal::error("failed: {}", std::string("disk"));
    }
    auto entries = recorder_->entries();
    ASSERT_EQ(entries.size(), 4u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.level, journal_level::error);
        EXPECT_EQ(e.message, "failed: disk");
    }
}

TEST_F(JournalTest, EntryCarriesTimeLocationThreadAndFormattedMessage) {
    std::string by_ref = "ref";
    const std::string by_const = "const";
    auto before = system_clock::now();
    // The logging call and its pattern must stay on the very next line, because the location is
    // captured where the pattern is converted.
    const std::uint32_t line = __LINE__ + 1;
    // Mixes lvalues, a literal, a pointer and a temporary to cover the ways arguments are passed;
    // 255 as {:04x} gives 00ff, and the doubled braces come out as one pair.
    journal::emit_if(journal_level::warn, "{} {} {} {} {} {:04x} {{}}", by_ref, by_const, "literal",
                     static_cast<const char*>("pointer"), std::string("temporary"), 255);
    auto after = system_clock::now();

    auto entries = recorder_->entries();
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.message, "ref const literal pointer temporary 00ff {}");
    EXPECT_EQ(e.level, journal_level::warn);
    EXPECT_EQ(e.line, line);
    ASSERT_NE(e.file, nullptr);
    // Searched for rather than compared whole, since the path in front depends on how the compiler
    // was called, and the function text on the compiler.
    EXPECT_NE(std::string(e.file).find("journal_test.cpp"), std::string::npos);
    ASSERT_NE(e.function, nullptr);
    EXPECT_NE(std::string(e.function).find("TestBody"), std::string::npos);
    EXPECT_EQ(e.thread, std::this_thread::get_id());
    // The entry's clock reading must lie between the two taken around the call.
    EXPECT_GE(e.time, before);
    EXPECT_LE(e.time, after);
    // The journal's own calls leave these two for callers that build entries themselves.
    EXPECT_TRUE(e.context.empty());
    EXPECT_TRUE(e.attributes.empty());
}

// Two replacements in a row: the fixture's recorder and the first serializer must both be
// disconnected, and the single line on the target shows that one sink is left.
TEST_F(JournalTest, SetSerializerTwiceLeavesOnlyTheSecond) {
    auto first = std::make_shared<recording_serializer>("first");
    auto second = std::make_shared<recording_serializer>("second");
    journal::set_serializer(first);
    journal::set_serializer(second);
    journal::emit_if(journal_level::info, "hello");
    EXPECT_TRUE(first->entries().empty());
    EXPECT_TRUE(recorder_->entries().empty());
    ASSERT_EQ(second->entries().size(), 1u);
    EXPECT_EQ(target_a().str(), "second:hello\n");
}

// Text made ready ahead (for a signal handler) is what the serializer set last writes,
// and is logged nowhere.
TEST_F(JournalTest, RenderedIsTheLineTheSerializerInUseWritesAndLogsNothing) {
    EXPECT_EQ(journal::rendered(journal_level::error, "stopped"), "rec:stopped\n");
    auto second = std::make_shared<recording_serializer>("second");
    journal::set_serializer(second);
    EXPECT_EQ(journal::rendered(journal_level::error, "stopped"), "second:stopped\n");
    // The one entry comes from rendered itself, which calls the serializer's write on a private
    // stream; the empty target below proves that nothing was sent to a sink.
    ASSERT_EQ(second->entries().size(), 1u);
    EXPECT_EQ(second->entries().front().level, journal_level::error);
    EXPECT_EQ(target_a().str(), "");
}

TEST_F(JournalTest, OtherStreamsKeepThePlainFormatAndANewTargetGetsTheSerializer) {
    journal::emit_if(journal_level::info, "to a");
    EXPECT_EQ(target_a().str(), "rec:to a\n");

    // A stream that never served as the target is still written in the plain format.
    std::ostringstream other;
    journal_entry entry;
    entry.level = journal_level::info;
    entry.message = "direct";
    other << entry;
    EXPECT_EQ(other.str(),
              "1970-01-01T00:00:00.000 [info] ?:0 ? (thread thread::id of a non-executing thread) direct\n");

    // A target changed after set_serializer is served by the serializer from its first entry.
    journal_stream::target() = &target_b();
    // The sink reads the target and records its serializer at each entry, so no second
    // set_serializer is needed after the switch.
    journal::emit_if(journal_level::info, "to b");
    EXPECT_EQ(target_b().str(), "rec:to b\n");
}

TEST_F(JournalTest, ConcurrentLoggingReachesTheSerializerOncePerCall) {
    constexpr int threads = 4, per_thread = 100;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        // t is captured by value because the loop variable changes while the workers run.
        workers.emplace_back([t] {
            for (int i = 0; i < per_thread; ++i) journal::emit_if(journal_level::info, "t{} #{}", t, i);
        });
    }
    for (auto& w : workers) w.join();
    auto entries = recorder_->entries();
    // 4 threads with 100 calls each must give 400 entries, with none lost or doubled.
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(threads * per_thread));
    // Per thread the entries keep their order.
    std::vector<int> next(threads, 0);
    for (const auto& e : entries) {
        // In "t2 #17" the character at index 1 is the thread's digit, so this holds for up to ten
        // threads. Entries of different threads may interleave freely, but each thread's numbers
        // must count up from 0.
        int t = e.message[1] - '0';
        EXPECT_EQ(e.message, "t" + std::to_string(t) + " #" + std::to_string(next[t]));
        ++next[t];
    }
}

TEST_F(JournalTest, ASerializerThatThrowsFailsTheLoggingCallOnly) {
    class throwing_serializer : public journal_serializer {
    public:
        void write(const journal_entry&, std::ostream&) const override { throw std::runtime_error("full"); }
    };
    journal::set_serializer(std::make_shared<throwing_serializer>());
    // Sinks run on the calling thread, so the exception passes through the signal to the code that
    // logged.
    EXPECT_THROW(journal::emit_if(journal_level::info, "lost"), std::runtime_error);
    // The same recorder is connected again to show that the signal still works after a throw; it
    // holds just "kept", as "lost" went to the other serializer.
    journal::set_serializer(recorder_);
    journal::emit_if(journal_level::info, "kept");
    auto entries = recorder_->entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].message, "kept");
}

TEST(PlainJournalSerializer, WritesTheLineFormat) {
    // 2026-03-04T05:06:07.089999999 UTC: the fraction is cut, not rounded.
    const auto when = sys_days{year{2026} / 3 / 4} + hours{5} + minutes{6} + seconds{7} + nanoseconds{89'999'999};
    // The text of a thread id differs between runs, so the expected lines are built from the same
    // stream output that the serializer uses.
    std::ostringstream id_text;
    id_text << std::this_thread::get_id();

    struct row {
        const char* name;
        journal_level level;
        const char* file;
        const char* function;
        std::uint32_t line;
        std::string message;
        bool empty_thread;
        std::string expected;
    };
    const std::string tid = id_text.str();
    // Beyond the usual line, the rows cover null file and function, a message with its own line
    // feed (the serializer still adds one, giving two), a level outside the enum, the largest
    // 32-bit line number with an empty message, and a default thread id.
    const row rows[] = {
        {"example", journal_level::warn, "src/a.cpp", "void f()", 12, "disk almost full", false,
         "2026-03-04T05:06:07.089 [warn] src/a.cpp:12 void f() (thread " + tid + ") disk almost full\n"},
        {"null location", journal_level::info, nullptr, nullptr, 0, "m", false,
         "2026-03-04T05:06:07.089 [info] ?:0 ? (thread " + tid + ") m\n"},
        {"trailing line feed", journal_level::debug, "f", "g", 1, "two\n", false,
         "2026-03-04T05:06:07.089 [debug] f:1 g (thread " + tid + ") two\n\n"},
        {"out of range level", static_cast<journal_level>(7), "f", "g", 4294967295u, "", false,
         "2026-03-04T05:06:07.089 [unknown] f:4294967295 g (thread " + tid + ") \n"},
        {"error, empty thread", journal_level::error, "f", "g", 2, "x", true,
         "2026-03-04T05:06:07.089 [error] f:2 g (thread thread::id of a non-executing thread) x\n"},
    };
    for (const auto& r : rows) {
        journal_entry e;
        e.time = when;
        e.level = r.level;
        e.file = r.file;
        e.function = r.function;
        e.line = r.line;
        e.message = r.message;
        // Skipped for the last row, which leaves the id that belongs to no thread.
        if (!r.empty_thread) e.thread = std::this_thread::get_id();
        std::ostringstream out;
        plain_journal_serializer{}.write(e, out);
        EXPECT_EQ(out.str(), r.expected) << r.name;
    }
}

TEST(PlainJournalSerializer, FractionIsCutTowardsThePastBeforeTheEpoch) {
    journal_entry e;
    // This is 0.4 ms before the epoch, or -400,000 ns. Rounding down gives -1 ms and so .999,
    // whereas cutting towards zero would give 0 and print the first instant of 1970.
    e.time = sys_days{year{1969} / 12 / 31} + hours{23} + minutes{59} + seconds{59} + nanoseconds{999'600'000};
    e.file = "f";
    e.function = "g";
    std::ostringstream out;
    plain_journal_serializer{}.write(e, out);
    // The first 23 characters are the date, the T and the time with three decimals.
    EXPECT_EQ(out.str().substr(0, 23), "1969-12-31T23:59:59.999");
}

// Without configuration the journal writes plain lines to standard output. Checked in
// a fresh child process, since other tests configure the process-wide journal.
TEST(JournalDefaults, UnconfiguredInfoGoesToStandardOutputInThePlainFormat) {
    // The threadsafe style runs the test program again for the child instead of only forking, so
    // nothing that earlier tests configured is carried over.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The matcher sees only the child's standard error, so standard output is redirected there
    // first. Exit code 3 marks a wrong default threshold, and the explicit flush is needed because
    // _Exit doesn't flush std::cout. Both info and debug must appear, as both pass the default of
    // 2.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            if (journal::min_level().load() != 2) std::_Exit(3);
            journal::emit_if(journal_level::info, "ready {}", 42);
            journal::emit_if(journal_level::debug, "debug too");
            std::cout.flush();
            std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} \[info\] [^ ]*journal_test\.cpp:[0-9]+ .*TestBody.* \(thread [0-9]+\) ready 42
[0-9T:.-]+ \[debug\] .* debug too
)");
}

}  // namespace
