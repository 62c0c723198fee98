// The user's cache of the precompiled manifest API, damaged or made unsafe between runs
// of the installed pelk: every run still configures, says in one line what it made of the
// cache, and the next run succeeds.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/e2e/e2e.hpp"

namespace {

namespace fs = std::filesystem;
using namespace pelk::e2e;

// The names and sizes of the files under a directory, to show it was left alone.
std::vector<std::string> listing(const fs::path& directory) {
    std::vector<std::string> found;
    for (const auto& file : fs::recursive_directory_iterator(directory)) {
        found.push_back(fs::relative(file.path(), directory).string() +
                        (file.is_regular_file() ? " " + std::to_string(file.file_size()) : ""));
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST(manifest_cache, damage_and_unsafe_places_are_said_in_one_line_and_the_next_run_succeeds) {
    temp_dir work;
    const fs::path app = work.path() / "app";
    // The target built inside the project's chain, which only the compiler reads: its
    // compile is what uses the cache.
    write_file(app / "package.cpp", R"(#include <ze/pm/project.hpp>
#include <ze/pm/target.hpp>
auto project = ze::pm::project()
    .target_set(ze::pm::target().name_set("app").type_set("static-library").sources_append({"src/*.cpp"}).create())
    .create();
)");
    write_file(app / "src/a.cpp", "int a() { return 1; }\n");
    fs::create_directories(app / ".git");
    const fs::path cache = work.path() / "cache/pelk";
    run_options options = project_run(app);
    options.set["XDG_CACHE_HOME"] = (work.path() / "cache").string();
    // A fresh workspace each time, so that the manifest is compiled with the cache.
    const auto configure = [&] {
        fs::remove_all(app / ".pelk");
        return run_pelk({"configure"}, options);
    };

    const run_result made = configure();
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_NE(made.err.find("Precompiling the manifest API, once for this compiler and pelk, into "),
              std::string::npos)
        << made.err;
    ASSERT_EQ(std::distance(fs::directory_iterator(cache / "manifest-api"), fs::directory_iterator()), 1);
    const fs::path entry = fs::directory_iterator(cache / "manifest-api")->path();
    const fs::path pristine = work.path() / "pristine";
    fs::copy(cache, pristine, fs::copy_options::recursive);
    const fs::path outside = work.path() / "outside";

    const struct {
        std::string name;
        std::function<void()> harm;
        std::string said;     // the start of the line this run says
        bool said_again;      // whether the next run says it too: the cache stays unused
        bool needs_root = false;
    } cases[] = {
        {"truncated precompiled header", [&] { fs::resize_file(entry / "manifest_api.hpp.gch", 1000); },
         "warning: Replacing the manifest API cache entry " + entry.string() +
             ": it has a manifest_api.hpp.gch of 1000 bytes, not the ",
         false},
        {"empty loader object", [&] { fs::resize_file(entry / "project.loader.o", 0); },
         "warning: Replacing the manifest API cache entry " + entry.string() +
             ": it has a project.loader.o of 0 bytes, not the ",
         false},
        {"link as the entry", [&] {
             fs::rename(entry, outside);
             fs::create_directory_symlink(outside, entry);
         },
         "warning: Replacing the manifest API cache entry " + entry.string() + ": it is a symbolic link\n", false},
        {"link as the cache directory", [&] {
             fs::rename(cache, outside);
             fs::create_directory_symlink(outside, cache);
         },
         "warning: Not using the manifest API cache " + cache.string() +
             ": it is a symbolic link: pelk keeps its cache in a directory of its own, not behind a link; remove the "
             "link, or set XDG_CACHE_HOME to where it should go\n",
         true},
        {"mode 0770", [&] { fs::permissions(cache, fs::perms::group_all, fs::perm_options::add); },
         "warning: Not using the manifest API cache " + cache.string() + ": it has mode 0770, not 0700: `chmod 700 " +
             cache.string() + "` lets pelk use it\n",
         true},
        {"another owner", [&] { ASSERT_EQ(::chown(cache.c_str(), 65534, 65534), 0); },
         "warning: Not using the manifest API cache " + cache.string() +
             ": it belongs to user 65534, not to you (user 0): set XDG_CACHE_HOME to a directory of your own\n",
         true, true},
        // Others could swap the checked cache for a link before the compiler reads it.
        {"XDG_CACHE_HOME others can write", [&] { fs::permissions(cache.parent_path(), fs::perms::all); },
         "warning: Not using the manifest API cache " + cache.string() + ": " + cache.parent_path().string() +
             " can be written by others (mode 0777): `chmod go-w " + cache.parent_path().string() +
             "`, or set XDG_CACHE_HOME to a directory only you can write\n",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;  // only root can give a directory away
        fs::permissions(cache.parent_path(), fs::perms::owner_all);
        fs::remove_all(cache);
        fs::remove_all(outside);
        fs::copy(pristine, cache, fs::copy_options::recursive);
        fs::permissions(cache, fs::perms::owner_all);
        fs::permissions(cache / "manifest-api", fs::perms::owner_all);
        fs::permissions(entry, fs::perms::owner_all);
        c.harm();
        const std::vector<std::string> before = fs::exists(outside) ? listing(outside) : std::vector<std::string>{};

        const run_result harmed = configure();
        EXPECT_EQ(harmed.status, 0) << harmed.err;
        EXPECT_NE(harmed.err.find(c.said), std::string::npos) << harmed.err;
        // One line, said once.
        EXPECT_EQ(harmed.err.find(c.said), harmed.err.rfind(c.said.substr(0, c.said.find(": it ")))) << harmed.err;

        const run_result next = configure();
        EXPECT_EQ(next.status, 0) << next.err;
        EXPECT_EQ(next.err.find(c.said) != std::string::npos, c.said_again) << next.err;
        EXPECT_EQ(next.err.find("warning:") != std::string::npos, c.said_again) << next.err;
        // Nothing outside the user's cache was written.
        if (!before.empty()) {
            EXPECT_EQ(listing(outside), before);
        }
    }
}

}  // namespace
