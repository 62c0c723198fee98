#pragma once
// Test support: a fresh temporary directory per test in which projects are written as
// manifests, environment variables put back after the test, and a capture of the
// journal's entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/log/journal.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"

namespace ze::pm::testing {

class temporary_workspace : public ::testing::Test {
protected:
    explicit temporary_workspace(std::string_view prefix = "pelk-session") : scratch_(prefix) {}

    void SetUp() override {
        set("PELK_NO_HOOKS", std::nullopt);
        core::log::journal::min_level().store(2);  // info and above, whatever ran before
        core::log::journal::dispatcher().clear();
        // Builds log from their worker threads.
        core::log::journal::dispatcher().connect([this](const core::log::journal_entry& entry) {
            std::lock_guard lock(mutex);
            entries.emplace_back(entry.level, entry.message);
        });
    }

    void TearDown() override { core::log::journal::dispatcher().clear(); }

    // Sets (or, with nothing, removes) an environment variable until the test ends.
    void set(const std::string& name, const std::optional<std::string>& value) { environment_.set(name, value); }

    // Writes the file (relative to the root), creating its directories.
    std::filesystem::path write(const std::string& relative, const std::string& content) {
        const std::filesystem::path path = root / relative;
        ze::test::write_file(path, content);
        return path;
    }

    static std::string read(const std::filesystem::path& path) { return ze::test::read_file(path); }

    // The lines of a file, without their line feeds.
    static std::vector<std::string> lines(const std::filesystem::path& path) {
        std::vector<std::string> result;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    // The messages of that level since the test began or the last call of `forget`.
    std::vector<std::string> messages(core::log::journal_level level) const {
        std::lock_guard lock(mutex);
        std::vector<std::string> result;
        for (const auto& [entry_level, message] : entries) {
            if (entry_level == level) result.push_back(message);
        }
        return result;
    }

    // Info messages that start with the text.
    std::vector<std::string> infos_starting(const std::string& start) const {
        std::vector<std::string> result;
        for (auto& message : messages(core::log::journal_level::info)) {
            if (message.rfind(start, 0) == 0) result.push_back(std::move(message));
        }
        return result;
    }

    void forget() {
        std::lock_guard lock(mutex);
        entries.clear();
    }

private:
    ze::test::scratch_directory scratch_;
    ze::test::scoped_environment environment_;

protected:
    const std::filesystem::path root = std::filesystem::canonical(scratch_.path());
    mutable std::mutex mutex;
    std::vector<std::pair<core::log::journal_level, std::string>> entries;
};

}  // namespace ze::pm::testing
