#pragma once
// Turns one target and one toolchain into compiler, archiver and linker command
// lines and runs them: incremental (each output keeps the command that made it in a
// ".cmd" file, each object its make-style ".d" file, and the objects directory an
// index of both that a build reads instead while the objects are as it recorded them)
// and parallel.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ze/pm/compile_command_descriptor.hpp"
#include "ze/pm/status.hpp"
#include "ze/pm/target_descriptor.hpp"
#include "ze/pm/toolchain_descriptor.hpp"

namespace ze::core::threading {
class job_slots;
}

namespace ze::pm {

class command_sandboxes;
class workspace;
class object_index;

// Where one target's files live.
struct build_layout {
    std::filesystem::path project_directory;  // absolute, lexically normal; tools run here
    std::filesystem::path objects_directory;  // build_directory/objects
    std::filesystem::path build_directory;    // .pelk/build/<target>; artifacts go here
    std::filesystem::path workspace_directory;

    static build_layout in_workspace(const workspace& workspace, const std::filesystem::path& directory,
                                     const std::string& name);
};

class toolchain_driver {
public:
    using arguments = std::vector<std::string>;
    using record_result = std::pair<status, compile_command_descriptor>;
    using records_result = std::pair<status, std::vector<compile_command_descriptor>>;

    toolchain_descriptor toolchain;
    std::uint32_t jobs = 0;  // 0: one per hardware thread
    // Shared by the drivers of one workspace build, whose projects build side by side:
    // together they run no more processes than it counts. Null: only jobs limits.
    core::threading::job_slots* process_slots = nullptr;
    // Told once by compile() and by link() before they start the processes they need, when
    // they need any: whoever schedules the step then knows it will wait on them.
    std::function<void()> processes_starting;
    // Shared by the drivers of one workspace build: confined tools of one target run in
    // one sandbox. Null: each tool run gets a sandbox of its own.
    command_sandboxes* sandboxes = nullptr;
    bool force = false;
    std::optional<build_layout> layout;
    std::vector<std::filesystem::path> readable_directories;

    // Paths and command lines; nothing here runs anything.
    build_layout layout_for(const target_descriptor& target) const;
    static std::filesystem::path resolve(const std::filesystem::path& base, const std::string& path);
    static void append_prefixed(arguments& argv, const std::string& prefix, const std::vector<std::string>& directories,
                                const std::filesystem::path& base);
    std::filesystem::path object_path(const std::string& source, const target_descriptor& target) const;
    std::filesystem::path artifact_path(const target_descriptor& target) const;
    std::pair<std::vector<std::string>, std::vector<std::string>> options_resolve(const target_descriptor& target) const;
    std::string mapped_names() const;
    static std::string joined(const std::vector<std::string>& list);
    arguments object_build_command(const std::string& source, const target_descriptor& target) const;
    arguments link_command(const target_descriptor& target, const std::vector<std::string>& extra) const;
    arguments archive_link_command(const target_descriptor& target) const;
    std::vector<std::filesystem::path> linked_library_files(const target_descriptor& target) const;

    // Building.
    // compile, then link when every source compiled.
    records_result build_resolved(const target_descriptor& target) const;
    // When every object was current already, `newest_object` gets the last-write time of
    // the newest (nanoseconds), which link() can take instead of looking at each again.
    records_result compile(const target_descriptor& target, std::optional<std::int64_t>* newest_object = nullptr) const;
    // Archives or links the compiled objects unless that is up to date; nothing for a
    // target that is neither archived nor linked (header libraries, data).
    std::optional<record_result> link(const target_descriptor& target,
                                      std::optional<std::int64_t> newest_object = std::nullopt) const;
    record_result object_build(const std::string& source, const target_descriptor& target) const;
    record_result execute(const arguments& argv, const build_layout& layout, const std::string& file,
                          const std::filesystem::path& output) const;
    bool object_up_to_date(const arguments& argv, const std::filesystem::path& object) const;
    bool link_up_to_date(const arguments& argv, const target_descriptor& target, const std::filesystem::path& artifact,
                         std::optional<std::int64_t> newest_object = std::nullopt) const;
    static void command_record(const std::filesystem::path& output, const arguments& argv);
    static void command_record_remove(const std::filesystem::path& output);
    static bool command_matches(const std::filesystem::path& output, const arguments& argv);
    static std::vector<std::string> dependency_file_parse(std::string_view text);

private:
    // Last-write times (nanoseconds) of the index's paths, each looked at once per compile.
    struct prerequisite_times;
    // For the command line already joined, as its record holds it, and the object's path
    // relative to an open directory (AT_FDCWD: the current one). The object's entry in the
    // index answers while the object is as recorded; otherwise its own files do, and what
    // they say goes into the index. Gives the object's last-write time when current.
    std::optional<std::int64_t> object_current(const std::string& command, int directory, const std::string& object,
                                               object_index& index, prerequisite_times& times) const;
    // The words of every compile of the target up to those that name its source and object.
    arguments compile_prefix(const build_layout& layout, const std::vector<std::string>& compile_flags,
                             const target_descriptor& target) const;
    arguments compile_words(const arguments& prefix, const std::string& source, const build_layout& layout,
                            const std::filesystem::path& object) const;
    std::filesystem::path object_path_in(const std::string& source, const build_layout& layout) const;
    bool has_sysroot_word() const;
};

}  // namespace ze::pm
