#pragma once
// Test support: a fresh temporary directory per test in which projects are written as
// package.json manifests, and a capture of the journal's entries.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/log/journal.hpp"

namespace ze::pm::testing {

class temporary_workspace : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "-" + info->name();
        for (char& c : name) {
            if (c == '/') c = '_';
        }
        root = std::filesystem::temp_directory_path() / ("pelk-session-" + std::to_string(getpid()) + "-" + name);
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root);
        root = std::filesystem::canonical(root);
        ::unsetenv("PELK_NO_HOOKS");
        core::log::journal::min_level().store(2);  // info and above, whatever ran before
        core::log::journal::dispatcher().clear();
        core::log::journal::dispatcher().connect([this](const core::log::journal_entry& entry) {
            entries.push_back(entry);
        });
    }

    void TearDown() override {
        core::log::journal::dispatcher().clear();
        ::unsetenv("PELK_NO_HOOKS");
        std::filesystem::remove_all(root);
    }

    // Writes the file (relative to the root), creating its directories.
    std::filesystem::path write(const std::string& relative, const std::string& content) {
        const std::filesystem::path path = root / relative;
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
        return path;
    }

    std::string read(const std::filesystem::path& path) const {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The lines of a file, without their line feeds.
    std::vector<std::string> lines(const std::filesystem::path& path) const {
        std::vector<std::string> result;
        std::ifstream in(path);
        for (std::string line; std::getline(in, line);) result.push_back(line);
        return result;
    }

    std::vector<std::string> messages(core::log::journal_level level) const {
        std::vector<std::string> result;
        for (const auto& entry : entries) {
            if (entry.level == level) result.push_back(entry.message);
        }
        return result;
    }

    std::filesystem::path root;
    std::vector<core::log::journal_entry> entries;
};

}  // namespace ze::pm::testing
