// Building real sources with the real compiler, and checking the incremental
// decisions against ninja's on the same commands.
#include <gtest/gtest.h>

#include <optional>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/log/journal.hpp"
#include "core/process/interruption.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/toolchain/object_index.hpp"
#include "ze/pm/toolchain_driver.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::build_layout;
using ze::pm::target_descriptor;
using ze::pm::toolchain_descriptor;
using ze::pm::toolchain_driver;
using ze::test::have_program;
using ze::test::read_file;
using ze::test::run_shell;
using ze::test::scratch_directory;
using ze::test::write_file;

// Moves a file's time stamp forward, so a change is seen even on coarse clocks.
void touch_later(const fs::path& path, int seconds = 2) {
    fs::last_write_time(path, fs::file_time_type::clock::now() + std::chrono::seconds(seconds));
}

// Stamps a file with the present time. Time stamps in the future would stay newer than
// the objects built after them, and whether a later step sees them so would depend on
// how fast the steps run.
void touch_now(const fs::path& path) { fs::last_write_time(path, fs::file_time_type::clock::now()); }

class toolchain_driver_build : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("PELK_CONFINEMENT", "off", 1);
        write_file(project_ / "include" / "a.h", "#pragma once\ninline int a() { return 1; }\n");
        write_file(project_ / "include" / "b.h", "#pragma once\ninline int b() { return 2; }\n");
        write_file(project_ / "src" / "main.cpp", "#include \"a.h\"\nint helper();\nint main() { return a() + helper() - 3; }\n");
        write_file(project_ / "src" / "helper.cpp", "#include \"b.h\"\nint helper() { return b(); }\n");
        write_file(project_ / "src" / "other.cpp", "int other() { return 0; }\n");
        // Received every journal message.
        ze::core::log::journal::set_serializer(std::make_shared<capture>(messages_));
        ze::core::log::journal::min_level().store(2);
    }
    void TearDown() override {
        ze::core::log::journal::set_serializer(std::make_shared<capture>(ignored_));
    }

    struct capture : ze::core::log::journal_serializer {
        explicit capture(std::vector<std::string>& into) : into(into) {}
        void write(const ze::core::log::journal_entry& entry, std::ostream&) const override {
            std::lock_guard lock(mutex);
            into.push_back(entry.message);
        }
        std::vector<std::string>& into;
        mutable std::mutex mutex;
    };

    toolchain_driver driver(unsigned jobs = 1) const {
        toolchain_driver d;
        d.toolchain.name = "g++";
        d.toolchain.compiler_executable = "c++";
        d.toolchain.archiver_executable = "ar";
        d.toolchain.archiver_options = {"rcs"};
        d.toolchain.linker_options = {"-fPIC", "-shared"};
        d.toolchain.option_mappings = {{"optimize-speed", {"-O2"}, {}}};
        d.jobs = jobs;
        build_layout layout;
        layout.project_directory = project_;
        layout.build_directory = root_ / ".pelk" / "build" / "app";
        layout.objects_directory = layout.build_directory / "objects";
        layout.workspace_directory = root_;
        d.layout = layout;
        return d;
    }

    target_descriptor target() const {
        target_descriptor t;
        t.name = "app";
        t.directory = project_.string();
        t.sources = {"src/main.cpp", "src/helper.cpp", "src/other.cpp"};
        t.include_directories = {"include"};
        return t;
    }

    std::vector<std::string> compiled() const {
        std::vector<std::string> sources;
        for (const auto& m : messages_) {
            if (m.rfind("Compiling ", 0) == 0 && m.find('\n') == std::string::npos) sources.push_back(m.substr(10));
        }
        std::sort(sources.begin(), sources.end());
        return sources;
    }

    scratch_directory scratch_{"pelk-driver"};
    const fs::path root_ = scratch_.path();
    const fs::path project_ = root_ / "app";
    std::vector<std::string> messages_, ignored_;
};

TEST_F(toolchain_driver_build, builds_then_does_nothing) {
    auto d = driver(8);
    auto [status, records] = d.build_resolved(target());
    ASSERT_EQ(status, 0) << ::testing::PrintToString(messages_);
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[3].output, (root_ / ".pelk/build/app/app").string());
    EXPECT_EQ(records[0].file, (project_ / "src/main.cpp").string());
    EXPECT_EQ(std::system((root_ / ".pelk/build/app/app").c_str()), 0);
    EXPECT_EQ(compiled(), (std::vector<std::string>{"src/helper.cpp", "src/main.cpp", "src/other.cpp"}));
    EXPECT_NE(std::find(messages_.begin(), messages_.end(), "Linking app"), messages_.end());
    EXPECT_EQ(read_file(root_ / ".pelk/build/app/objects/src/main.cpp.o.cmd"),
              ze::pm::process_runner::join(d.object_build_command("src/main.cpp", target())));

    messages_.clear();
    auto again = d.build_resolved(target());
    EXPECT_EQ(again.first, 0);
    EXPECT_EQ(again.second.size(), 4u);
    EXPECT_TRUE(compiled().empty());
    EXPECT_NE(std::find(messages_.begin(), messages_.end(), "app is up to date"), messages_.end());
    EXPECT_EQ(std::find(messages_.begin(), messages_.end(), "Linking app"), messages_.end());

    d.force = true;
    messages_.clear();
    EXPECT_EQ(d.build_resolved(target()).first, 0);
    EXPECT_EQ(compiled().size(), 3u);
}

TEST_F(toolchain_driver_build, one_failing_source_fails_the_build_without_a_link) {
    write_file(project_ / "src" / "helper.cpp", "int helper() { return missing; }\n");
    auto [status, records] = driver(4).build_resolved(target());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(records.size(), 3u);
    EXPECT_EQ(compiled().size(), 3u);
    EXPECT_TRUE(fs::exists(root_ / ".pelk/build/app/objects/src/other.cpp.o"));
    EXPECT_FALSE(fs::exists(root_ / ".pelk/build/app/app"));
    EXPECT_EQ(std::find(messages_.begin(), messages_.end(), "Linking app"), messages_.end());
    int failures = 0;
    for (const auto& m : messages_) {
        if (m.find("helper.cpp") != std::string::npos && m.find("error:") != std::string::npos) ++failures;
    }
    EXPECT_EQ(failures, 1);
    EXPECT_NE(records[1].err.find("was not declared"), std::string::npos) << records[1].err;
}

TEST_F(toolchain_driver_build, libraries_and_header_only_targets) {
    auto d = driver(2);
    auto library = target();
    library.type = "static-library";
    ASSERT_EQ(d.build_resolved(library).first, 0);
    EXPECT_TRUE(fs::exists(root_ / ".pelk/build/app/libapp.a"));
    auto shared = target();
    shared.type = "shared-library";
    ASSERT_EQ(d.build_resolved(shared).first, 0);
    EXPECT_TRUE(fs::exists(root_ / ".pelk/build/app/libapp.so"));
    auto headers = target();
    headers.type = "header-library";
    auto [status, records] = d.build_resolved(headers);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(records.size(), 3u);
}

// Runs ninja over the same commands and reports the sources it would compile.
class ninja_mirror {
public:
    ninja_mirror(const fs::path& dir, const toolchain_driver& d, const target_descriptor& t) : dir_(dir) {
        std::ostringstream out;
        out << "rule cc\n  command = $cmd\n  depfile = $out.d\n  deps = gcc\n  description = CC $src\n";
        out << "rule link\n  command = $cmd\n  description = LINK\n";
        std::string objects;
        for (const auto& source : t.sources) {
            auto argv = d.object_build_command(source, t);
            fs::path object = d.object_path(source, t);
            out << "build " << escape(object.string()) << ": cc " << escape((fs::path(t.directory) / source).string())
                << "\n  cmd = " << ze::pm::process_runner::join(argv) << "\n  src = " << source << "\n";
            objects += " " + escape(object.string());
        }
        out << "build " << escape(d.artifact_path(t).string()) << ": link" << objects
            << "\n  cmd = " << ze::pm::process_runner::join(d.link_command(t, {})) << "\n";
        write_file(dir_ / "build.ninja", out.str());
    }
    // The sources ninja would compile now; then it builds, to stay in step.
    std::vector<std::string> decide_and_build() {
        std::string dry = run("ninja -n -C '" + dir_.string() + "'");
        std::vector<std::string> sources;
        std::istringstream lines(dry);
        for (std::string line; std::getline(lines, line);) {
            auto at = line.find("CC ");
            if (at != std::string::npos) sources.push_back(line.substr(at + 3));
        }
        std::sort(sources.begin(), sources.end());
        run("ninja -C '" + dir_.string() + "'");
        return sources;
    }

private:
    static std::string escape(const std::string& path) {
        std::string out;
        for (char c : path) {
            if (c == ' ' || c == ':' || c == '$') out.push_back('$');
            out.push_back(c);
        }
        return out;
    }
    static std::string run(const std::string& command) { return run_shell(command).output; }
    fs::path dir_;
};

TEST_F(toolchain_driver_build, incremental_decisions_match_ninja) {
    PELK_REQUIRE_PEER(have_program("ninja"), "ninja-build");
    // Two copies of the project: one built by the driver, one by ninja.
    fs::copy(project_, root_ / "mirror", fs::copy_options::recursive);
    auto ours = driver(4);
    auto theirs = driver(4);
    theirs.layout->project_directory = root_ / "mirror";
    theirs.layout->build_directory = root_ / "mirror-build";
    theirs.layout->objects_directory = root_ / "mirror-build" / "objects";
    auto our_target = target();
    auto their_target = target();
    their_target.directory = (root_ / "mirror").string();

    auto step = [&](const std::string& what, auto change) {
        change(project_, ours, our_target);
        change(root_ / "mirror", theirs, their_target);
        ninja_mirror ninja(root_ / "mirror-build", theirs, their_target);
        auto expected = ninja.decide_and_build();
        messages_.clear();
        ours.build_resolved(our_target);
        EXPECT_EQ(compiled(), expected) << what;
    };
    auto nothing = [](const fs::path&, toolchain_driver&, target_descriptor&) {};
    step("first build", nothing);
    step("no change", nothing);
    step("edit a source", [](const fs::path& p, auto&, auto&) {
        write_file(p / "src/other.cpp", "int other() { return 1; }\n");
    });
    step("touch a header", [](const fs::path& p, auto&, auto&) { touch_now(p / "include/a.h"); });
    step("change a flag", [](const fs::path&, auto&, target_descriptor& t) { t.options = {"optimize-speed"}; });
    step("delete an object", [](const fs::path&, toolchain_driver& d, target_descriptor& t) {
        fs::remove(d.object_path("src/helper.cpp", t));
    });
    step("delete a header and stop using it", [](const fs::path& p, auto&, auto&) {
        fs::remove(p / "include/b.h");
        write_file(p / "src/helper.cpp", "int helper() { return 2; }\n");
    });
}

// The objects directory's index answers for each object as it recorded it; an object
// that changed since, or an index that is damaged, is judged by its own files again.
TEST_F(toolchain_driver_build, the_index_answers_only_for_objects_as_it_recorded_them) {
    auto d = driver(2);
    const auto t = target();
    ASSERT_EQ(d.build_resolved(t).first, 0);
    const fs::path objects = root_ / ".pelk/build/app/objects";
    const fs::path index = objects / "objects.index";
    ASSERT_TRUE(fs::exists(index));

    // Without the objects' own files, the index alone says all three are current.
    for (const char* source : {"main", "helper", "other"}) {
        fs::remove(objects / "src" / (std::string(source) + ".cpp.o.cmd"));
        fs::remove(objects / "src" / (std::string(source) + ".cpp.o.d"));
    }
    messages_.clear();
    ASSERT_EQ(d.build_resolved(t).first, 0);
    EXPECT_TRUE(compiled().empty());

    // An object whose time moved is not the one the index saw: its missing command record
    // has it compiled again. The others stay.
    fs::last_write_time(objects / "src/helper.cpp.o",
                        fs::last_write_time(objects / "src/helper.cpp.o") + std::chrono::microseconds(1));
    messages_.clear();
    ASSERT_EQ(d.build_resolved(t).first, 0);
    EXPECT_EQ(compiled(), (std::vector<std::string>{"src/helper.cpp"}));

    // A header edit reaches the objects through the index's lists. The header is made
    // just newer than the object, so that the object compiled now is newer than the
    // header whatever the clocks' grain.
    fs::last_write_time(project_ / "include/a.h",
                        fs::last_write_time(objects / "src/main.cpp.o") + std::chrono::microseconds(1));
    messages_.clear();
    ASSERT_EQ(d.build_resolved(t).first, 0);
    EXPECT_EQ(compiled(), (std::vector<std::string>{"src/main.cpp"}));

    // A missing or damaged index knows nothing of what the objects were made from, and
    // times can't tell a source put back with an older one: every object is compiled
    // again, and the index is written anew.
    const std::optional<std::string> indexes[] = {std::nullopt, "", "pelk object index 1\n7\n", "not an index at all"};
    for (const std::optional<std::string>& text : indexes) {
        SCOPED_TRACE(text.value_or("no index"));
        if (text) {
            write_file(index, *text);
        } else {
            fs::remove(index);
        }
        // Edited, keeping its time, older than its object's.
        const fs::path source = project_ / "src/other.cpp";
        const auto at = fs::last_write_time(source);
        write_file(source, read_file(source) + "\n");
        fs::last_write_time(source, at);
        messages_.clear();
        ASSERT_EQ(d.build_resolved(t).first, 0);
        EXPECT_EQ(compiled(), (std::vector<std::string>{"src/helper.cpp", "src/main.cpp", "src/other.cpp"}));
        EXPECT_EQ(ze::pm::object_index::parse(read_file(index)).size(), 3u);
    }
}

// An output is made again exactly when what it was made from differs from what it read
// then, whatever the times say: a file put back with an older time counts, one written
// again with the same bytes does not, and neither does the time of an archive alone.
TEST_F(toolchain_driver_build, outputs_are_made_again_exactly_when_their_inputs_differ) {
    // A prebuilt library in two versions, found in the second of two link directories.
    for (const char* version : {"1", "2"}) {
        const fs::path directory = root_ / "prebuilt" / version;
        write_file(directory / "extra.cpp", std::string("int extra() { return ") + version + "; }\n");
        ASSERT_EQ(run_shell("cd '" + directory.string() + "' && c++ -c extra.cpp -o extra.o && ar rcs libextra.a extra.o")
                      .status,
                  0);
    }
    fs::create_directories(root_ / "first");
    fs::create_directories(root_ / "second");
    fs::copy_file(root_ / "prebuilt/2/libextra.a", root_ / "second/libextra.a");
    auto t = target();
    t.link_directories = {(root_ / "first").string(), (root_ / "second").string()};
    t.link_libraries = {"extra"};
    auto d = driver(2);
    ASSERT_EQ(d.build_resolved(t).first, 0);
    const fs::path object = d.object_path("src/other.cpp", t);
    const auto an_hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);

    struct step {
        const char* change;
        std::function<void()> make;
        std::vector<std::string> compiled;
        bool linked;
    };
    const std::vector<step> steps = {
        {"nothing", [] {}, {}, false},
        {"an object written over by something else, with the same bytes",
         [&] { write_file(object, read_file(object)); }, {"src/other.cpp"}, false},
        {"nothing after that", [] {}, {}, false},
        {"a source put back with an older time",
         [&] {
             write_file(project_ / "src/other.cpp", "int other() { return 5; }\n");
             fs::last_write_time(project_ / "src/other.cpp", an_hour_ago);
         },
         {"src/other.cpp"}, true},
        {"a header put back with an older time",
         [&] {
             write_file(project_ / "include/b.h", "#pragma once\ninline int b() { return 2; }  // kept\n");
             fs::last_write_time(project_ / "include/b.h", an_hour_ago);
         },
         {"src/helper.cpp"}, false},
        {"a header replaced by another file with its time and size",
         [&] {
             const fs::path header = project_ / "include/b.h";
             const std::string text = read_file(header);
             write_file(project_ / "include/b.h.new", text.substr(0, text.size() - 5) + "moved\n");
             fs::last_write_time(project_ / "include/b.h.new", fs::last_write_time(header));
             fs::rename(project_ / "include/b.h.new", header);
         },
         {"src/helper.cpp"}, false},
        {"a header whose mode alone changed", [&] {
             fs::permissions(project_ / "include/b.h", fs::perms::owner_exec, fs::perm_options::add);
         }, {}, false},
        {"a header put back as a copy of itself, with its time",
         [&] {
             const fs::path header = project_ / "include/b.h";
             fs::copy_file(header, project_ / "include/b.h.new");
             fs::last_write_time(project_ / "include/b.h.new", fs::last_write_time(header));
             fs::rename(project_ / "include/b.h.new", header);
         },
         {}, false},
        {"the library put back with an older time",
         [&] {
             fs::copy_file(root_ / "prebuilt/1/libextra.a", root_ / "second/libextra.a",
                           fs::copy_options::overwrite_existing);
             fs::last_write_time(root_ / "second/libextra.a", an_hour_ago);
         },
         {}, true},
        {"the library where it is looked for first",
         [&] { fs::copy_file(root_ / "prebuilt/2/libextra.a", root_ / "first/libextra.a"); }, {}, true},
        {"nothing at the end", [] {}, {}, false},
    };
    for (const step& each : steps) {
        SCOPED_TRACE(each.change);
        each.make();
        messages_.clear();
        ASSERT_EQ(d.build_resolved(t).first, 0) << ::testing::PrintToString(messages_);
        EXPECT_EQ(compiled(), each.compiled);
        EXPECT_EQ(std::find(messages_.begin(), messages_.end(), "Linking app") != messages_.end(), each.linked);
    }
}

// What a compile read is recorded as the compiler read it. A compiler that changes what
// it read once it has read it (as an editor saving a header during a long build would)
// leaves its object due again: the next build compiles it once more, and the build after
// that compiles nothing. A change made before the build, however little before, does not,
// nor does one of a header's status alone (a hard link made to it, its mode).
TEST_F(toolchain_driver_build, what_changes_after_the_compiler_read_it_is_compiled_again) {
    const fs::path wrapper = root_ / "tools/cc";
    const fs::path after = root_ / "after.sh";
    // The compiler, then once the commands in after.sh, once the compile of main.cpp ended.
    write_file(wrapper, "#!/bin/sh\n/usr/bin/c++ \"$@\" || exit\ncase \" $* \" in *\" -E \"*) exit 0 ;; esac\n"
                        "case \" $* \" in *\"/src/main.cpp \"*) if [ -f '" + after.string() + "' ]; then . '" +
                            after.string() + "'; rm '" + after.string() + "'; fi ;; esac\n");
    fs::permissions(wrapper, fs::perms::owner_all);
    write_file(project_ / "src/main.cpp",
               "#include \"a.h\"\n#if __has_include(\"flag.h\")\n#endif\nint helper();\nint main() { return a() + helper() - 3; }\n");
    write_file(project_ / "src/flag.h", "");
    fs::create_directories(project_ / "first");

    struct step {
        const char* change;
        std::string before;   // shell commands run before the build
        std::string during;   // run once main.cpp's compile ended
        std::vector<std::string> compiled;
    };
    const std::vector<step> steps = {
        {"the first build, a.h edited once read (the same size)", "",
         "printf '#pragma once\\ninline int a() { return 7; }\\n' > include/a.h", {"src/helper.cpp", "src/main.cpp"}},
        {"the build after it", "", "", {"src/main.cpp"}},
        {"nothing", "", "", {}},
        {"a header edited just before the build", "printf '#pragma once\\ninline int a() { return 1; }\\n' > include/a.h",
         "", {"src/main.cpp"}},
        {"nothing after that", "", "", {}},
        {"a.h appearing where the compile found none", "echo >> src/main.cpp",
         "printf '#pragma once\\ninline int a() { return 2; }\\n' > first/a.h", {"src/main.cpp"}},
        {"the build after it", "", "", {"src/main.cpp"}},
        {"nothing after a.h appeared", "", "", {}},
        {"a.h replaced by a file with its time", "rm first/a.h; echo >> src/main.cpp",
         "printf '#pragma once\\ninline int a() { return 9; }\\n' > a.new && touch -r include/a.h a.new && mv a.new include/a.h",
         {"src/main.cpp"}},
        {"the build after the replacement", "", "", {"src/main.cpp"}},
        {"the file a __has_include found removed once looked for", "echo >> src/main.cpp", "rm src/flag.h",
         {"src/main.cpp"}},
        {"the build after the removal", "", "", {"src/main.cpp"}},
        {"a.h linked to from elsewhere once read, as staging links headers", "echo >> src/main.cpp",
         "ln include/a.h ../linked-a.h && chmod u+x include/a.h", {"src/main.cpp"}},
        {"nothing after it: the bytes read are there still", "", "", {}},
        {"the include directory's link switched once read",
         "mkdir alt && cp -p include/b.h alt/ && printf '#pragma once\ninline int a() { return 4; }\n' > alt/a.h && touch -r include/a.h alt/a.h && "
         "echo >> src/main.cpp",
         "ln -sfn alt linked", {"src/main.cpp"}},
        {"the build after the switch", "", "", {"src/main.cpp"}},
        {"nothing at the end", "", "", {}},
    };
    auto d = driver(2);
    d.toolchain.compiler_executable = wrapper.string();
    auto t = target();
    t.type = "static-library";
    t.sources = {"src/main.cpp", "src/helper.cpp"};
    t.include_directories = {"first", "linked"};
    fs::create_directory_symlink("include", project_ / "linked");
    for (const step& each : steps) {
        SCOPED_TRACE(each.change);
        if (!each.before.empty()) {
            ASSERT_EQ(run_shell("cd '" + project_.string() + "' && " + each.before).status, 0);
        }
        if (!each.during.empty()) write_file(after, "cd '" + project_.string() + "'\n" + each.during + "\n");
        messages_.clear();
        ASSERT_EQ(d.compile(t).first, 0) << ::testing::PrintToString(messages_);
        EXPECT_FALSE(fs::exists(after));
        EXPECT_EQ(compiled(), each.compiled);
    }
}

// A compile killed half-way leaves an object newer than its sources; the next
// build must not take it for current.
TEST_F(toolchain_driver_build, an_interrupted_compile_is_redone) {
    auto d = driver(1);
    auto t = target();
    t.type = "static-library";
    t.sources = {"src/other.cpp"};
    ASSERT_EQ(d.build_resolved(t).first, 0);
    write_file(project_ / "src/other.cpp", "int other() { return 7; }\n");
    touch_later(project_ / "src/other.cpp");

    // A compiler that writes a partial object and its dependency file, then hangs.
    fs::path object = d.object_path("src/other.cpp", t);
    write_file(root_ / "slow-cc", "#!/bin/sh\nfor last; do :; done\nprintf partial > \"$last\"\nprintf '%s: %s\\n' \"$last\" '" +
                                 (project_ / "src/other.cpp").string() + "' > \"$last.d\"\nexec sleep 30\n");
    fs::permissions(root_ / "slow-cc", fs::perms::owner_all);
    auto slow = d;
    slow.toolchain.compiler_executable = (root_ / "slow-cc").string();
    pid_t child = ::fork();
    if (child == 0) {
        ::setpgid(0, 0);
        slow.compile(t);
        ::_exit(0);
    }
    ::setpgid(child, child);
    for (int i = 0; i < 200 && read_file(object) != "partial"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    ASSERT_EQ(read_file(object), "partial");
    touch_later(object, 10);
    ::kill(-child, SIGKILL);
    ::waitpid(child, nullptr, 0);

    // Even the same command line doesn't trust the half-written object.
    EXPECT_FALSE(slow.object_up_to_date(slow.object_build_command("src/other.cpp", t), object));
    messages_.clear();
    EXPECT_EQ(d.build_resolved(t).first, 0) << ::testing::PrintToString(messages_);
    EXPECT_EQ(compiled(), (std::vector<std::string>{"src/other.cpp"}));
}

// A tool that writes its output in place and then fails, or is interrupted, leaves no
// partial bytes under the output's name (newer than every input, they would pass for
// the output), as make and ninja remove them.
TEST_F(toolchain_driver_build, a_failed_or_interrupted_step_leaves_no_output) {
    struct step {
        const char* name;
        bool compile;      // the compile of src/main.cpp (the first), else the link
        bool interrupted;  // SIGTERM while the tool runs, else the tool fails
    };
    for (const step s : {step{"failed link", false, false}, step{"interrupted link", false, true},
                         step{"failed compile", true, false}, step{"interrupted compile", true, true}}) {
        SCOPED_TRACE(s.name);
        // A complete build first, whose output the step would replace.
        auto d = driver(1);
        ASSERT_EQ(d.build_resolved(target()).first, 0);
        // Another tool: every step is due again.
        const fs::path output = s.compile ? d.object_path("src/main.cpp", target()) : root_ / ".pelk/build/app/app";
        const fs::path tool = root_ / "in-place-tool";
        write_file(tool, std::string("#!/bin/sh\nout=; prev=\nfor a; do [ \"$prev\" = -o ] && out=$a; prev=$a; done\n") +
                             "case \" $* \" in *\" -c \"*) step=compile;; *) step=link;; esac\n" +
                             "[ $step = " + (s.compile ? "compile" : "link") + " ] || exec c++ \"$@\"\n" +
                             "printf partial > \"$out\"\n" + (s.interrupted ? "exec sleep 30\n" : "exit 1\n"));
        fs::permissions(tool, fs::perms::owner_all);
        auto in_place = d;
        in_place.toolchain.compiler_executable = tool.string();
        if (!s.interrupted) {
            EXPECT_NE(in_place.build_resolved(target()).first, 0);
        } else {
            const pid_t child = ::fork();
            if (child == 0) {
                int status = 2;
                {
                    const ze::core::process::interruption::scope scope;
                    try {
                        in_place.build_resolved(target());
                    } catch (const ze::core::process::interrupted&) {
                        status = 0;
                    }
                }
                ::_exit(status);
            }
            for (int i = 0; i < 800 && read_file(output) != "partial"; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
            ASSERT_EQ(read_file(output), "partial");
            ::kill(child, SIGTERM);
            int status = 0;
            ::waitpid(child, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        }
        EXPECT_FALSE(fs::exists(output));
    }
}

}  // namespace

namespace {

// What a build step may have left among its outputs, where pelk reads, writes and removes
// its own files: each is replaced or passed over, never written through, read through or
// waited on.
TEST_F(toolchain_driver_build, what_steps_plant_among_the_outputs_is_never_followed) {
    const fs::path victim = root_ / "victim.txt";
    const fs::path objects = root_ / ".pelk/build/app/objects";
    struct planted_case {
        const char* what;
        std::function<void(const fs::path&)> plant;  // given the victim
    } cases[] = {
        {"a link at an object's record",
         [&](const fs::path& v) { fs::create_symlink(v, objects / "src/main.cpp.o.cmd"); }},
        {"a link at the artifact's record",
         [&](const fs::path& v) { fs::create_symlink(v, objects.parent_path() / "app.cmd"); }},
        {"a FIFO at the objects index",
         [&](const fs::path&) { ASSERT_EQ(::mkfifo((objects / "objects.index").c_str(), 0600), 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(root_ / ".pelk");
        write_file(victim, "the user's\n");
        auto d = driver(1);
        ASSERT_EQ(d.build_resolved(target()).first, 0);
        // Planted where the next build finds it, with every source due.
        for (const char* source : {"src/main.cpp", "src/helper.cpp", "src/other.cpp"}) {
            fs::remove(objects / (std::string(source) + ".o"));
            fs::remove(objects / (std::string(source) + ".o.cmd"));
            fs::remove(objects / (std::string(source) + ".o.d"));
        }
        fs::remove(objects / "objects.index");
        fs::remove(objects.parent_path() / "app.cmd");
        c.plant(victim);
        d.force = true;
        // A read of a FIFO would wait for ever: the build runs apart and is given a minute.
        std::atomic<bool> done{false};
        int status = -1;
        std::thread build([&] {
            status = d.build_resolved(target()).first;
            done = true;
        });
        for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!done) {
            // Unblocks a reader stuck on a FIFO, so the test ends with a failure, not a hang.
            for (const char* fifo : {"objects.index"}) {
                std::ofstream(objects / fifo) << "";
            }
        }
        build.join();
        EXPECT_TRUE(done.load());
        EXPECT_EQ(read_file(victim), "the user's\n");
        EXPECT_EQ(status, 0);
        for (const char* record : {"objects/src/main.cpp.o.cmd", "app.cmd"}) {
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(objects.parent_path() / record))) << record;
        }
        EXPECT_EQ(std::system((objects.parent_path() / "app").c_str()), 0);
    }
}

// Without a build directory of its own (here one that can't be made), the build stops
// with the directory's name before any step runs: no step's output is then reached by a
// path that a link could lead elsewhere.
TEST_F(toolchain_driver_build, a_build_directory_that_cant_be_made_or_repaired_stops_the_build) {
    write_file(root_ / ".pelk", "a file where the state directory should be\n");
    auto d = driver(1);
    auto t = target();
    t.type = "static-library";
    std::string message;
    try {
        d.build_resolved(t);
    } catch (const ze::pm::runtime_exception& error) {
        message = error.what();
    }
    EXPECT_EQ(message.rfind("Can't make or repair the directory " + (root_ / ".pelk/build/app").string() +
                                ", where the build writes: ",
                            0),
              0u)
        << message;
    EXPECT_EQ(compiled(), std::vector<std::string>{});
    EXPECT_EQ(read_file(root_ / ".pelk"), "a file where the state directory should be\n");
}

// An archiver stopped midway leaves its temporary archive beside the real one: it goes
// with the archive, and only what the step left. So do those of a killed run's archiver,
// which its record of what was there before it tells from the rest; the record goes too.
TEST_F(toolchain_driver_build, a_failed_archive_step_takes_its_temporary_with_it) {
    const fs::path build = root_ / ".pelk/build/app";
    const fs::path archiver = root_ / "ar.sh";
    write_file(archiver, "#!/bin/sh\nshift\necho partial > \"$(dirname \"$1\")/stT3mp01\"\necho partial > \"$1\"\nexit 1\n");
    fs::permissions(archiver, fs::perms(0755));
    auto d = driver(1);
    d.toolchain.archiver_executable = archiver.string();
    auto t = target();
    t.type = "static-library";
    fs::create_directories(build);
    write_file(build / "stKept01", "there before\n");
    write_file(build / "stranger", "not an archiver's\n");
    write_file(build / "libapp.a.before", "stKept01\nstranger\n");
    write_file(build / "stLeft01", "a killed run's archiver's\n");
    EXPECT_EQ(d.build_resolved(t).first, 1);
    EXPECT_FALSE(fs::exists(build / "stT3mp01"));
    EXPECT_FALSE(fs::exists(build / "libapp.a"));
    EXPECT_FALSE(fs::exists(build / "stLeft01"));
    EXPECT_FALSE(fs::exists(build / "libapp.a.before"));
    EXPECT_TRUE(fs::exists(build / "stKept01"));
    EXPECT_TRUE(fs::exists(build / "stranger"));
}

}  // namespace
