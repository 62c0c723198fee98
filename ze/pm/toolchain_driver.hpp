#pragma once
// Turns one target and one toolchain into compiler, archiver and linker command
// lines and runs them: incremental (each output keeps the command that made it in a
// ".cmd" file, each object its make-style ".d" file, and the objects directory an
// index of what every output was made from, each input as the build read it) and
// parallel.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ze/pm/compile_command_descriptor.hpp"
#include "ze/pm/manifest/include_lookups.hpp"
#include "ze/pm/status.hpp"
#include "ze/pm/target_descriptor.hpp"
#include "ze/pm/toolchain/object_index.hpp"
#include "ze/pm/toolchain_descriptor.hpp"

namespace ze::core::threading {
class job_slots;
}
namespace ze::core::filesystem {
class untrusted_tree;
}

namespace ze::pm {

class command_sandboxes;
class prerequisite_stamps;
struct process_options;
class workspace;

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
    // A target's object index as compile() left it: each entry it holds is of an object
    // as it is now, which link() then takes instead of looking at the object again.
    using compiled_objects = std::shared_ptr<object_index>;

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
    // The target is a fetched dependency's: its steps run code that came with it, and may
    // write only its objects and build directories, the rest of the workspace read-only.
    bool fetched = false;
    std::optional<build_layout> layout;
    std::vector<std::filesystem::path> readable_directories;

    // Paths and command lines; nothing here runs anything.
    build_layout layout_for(const target_descriptor& target) const;
    static std::filesystem::path resolve(const std::filesystem::path& base, const std::string& path);
    static std::string resolve_text(const std::filesystem::path& base, const std::string& path);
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
    // The run path entries the target's link gets for shared libraries that lie outside the
    // workspace and the loader's own directories (a prefix of the user's): absolute, so the
    // program runs from the build tree. A copy installed elsewhere goes without them.
    std::vector<std::string> outside_run_path(const target_descriptor& target) const;

    // Building.
    // compile, then link when every source compiled.
    records_result build_resolved(const target_descriptor& target) const;
    records_result compile(const target_descriptor& target, compiled_objects* compiled = nullptr) const;
    // Archives or links the compiled objects unless that is up to date; nothing for a
    // target that is neither archived nor linked (header libraries, data).
    std::optional<record_result> link(const target_descriptor& target, compiled_objects compiled = nullptr) const;
    record_result object_build(const std::string& source, const target_descriptor& target) const;
    record_result execute(const arguments& argv, const build_layout& layout, const std::string& file,
                          const std::filesystem::path& output) const;
    bool object_up_to_date(const arguments& argv, const std::filesystem::path& object) const;
    static void command_record(const std::filesystem::path& output, const arguments& argv);
    static void command_record_remove(const std::filesystem::path& output);
    static std::vector<std::string> dependency_file_parse(std::string_view text);

private:
    // For the command line already joined, as its record holds it, and the object's path
    // relative to the tree it lies in. The object's entry in the index answers when there
    // is one; otherwise its own files do, and what they say goes into the index.
    bool object_current(const std::string& command, const core::filesystem::untrusted_tree& tree,
                        const std::string& object, object_index& index, prerequisite_stamps& stamps) const;
    // execute, with the output's own files (its record, its dependency file, what a failed
    // step leaves) reached through the tree where it lies in it. archive: the step may
    // leave an archiver's temporary beside the output, which goes when it fails.
    // How a step runs: where, confined to what. The directories a fetched package's steps
    // write are opened into `trees`, which must outlive the run.
    struct step_trees;
    process_options step_process(const build_layout& where, step_trees& trees) const;
    // The order in which the compiles of the target's sources of this kind (by extension)
    // search for headers, as the compiler says it; empty when it can't tell.
    detail::include_lookups::search_order search_order_ask(const arguments& prefix, const build_layout& where,
                                                           const core::filesystem::untrusted_tree& directory,
                                                           const std::string& extension) const;
    record_result run_step(const arguments& argv, const build_layout& layout, const std::string& file,
                           const std::filesystem::path& output, const core::filesystem::untrusted_tree* tree,
                           bool archive) const;
    // What the archive or link reads: the objects, in sources order, then, for a link, every
    // file it could take for a library. Each as it is now; an object that `compiled` holds
    // as it is taken from there.
    std::vector<object_index::link_input> link_inputs(const target_descriptor& target, const build_layout& where,
                                                      const object_index* compiled) const;
    // Whether the artifact was made by this command from the inputs as they are. The index's
    // record of the artifact answers; an input written again with the same bytes is no
    // change, and the record takes its new stamp. Without a record the artifact is made
    // again. The inputs' digests are filled where known.
    bool link_current(const std::string& command, const std::filesystem::path& artifact,
                      std::vector<object_index::link_input>& inputs, object_index& index,
                      const std::filesystem::path& build_directory) const;
    // The digests of the inputs there, from the record `before` where the input is as it
    // was then, else from their bytes.
    static void digests_fill(std::vector<object_index::link_input>& inputs, const object_index::link_entry* before,
                             const std::filesystem::path& build_directory);
    // Every file a library of the target may be taken from: in each link directory, its
    // shared object and its archive.
    std::vector<std::filesystem::path> library_candidates(const target_descriptor& target,
                                                          const build_layout& where) const;
    // The run path entries of the link directories that hold a shared library the target
    // links. Those inside the workspace (libraries the workspace built, in its sysroot)
    // are relative to the build directory ("$ORIGIN/../../sysroot/usr/lib/"): the target
    // finds them at run time relative to its own place, wherever the workspace is; an
    // installed copy gets the run path of its prefix instead. Those outside it that the
    // loader doesn't search by itself are absolute (see outside_run_path).
    std::vector<std::string> run_path_entries(const target_descriptor& target, const build_layout& where) const;
    // The words of every compile of the target up to those that name its source and object.
    arguments compile_prefix(const build_layout& layout, const std::vector<std::string>& compile_flags,
                             const target_descriptor& target) const;
    arguments compile_words(const arguments& prefix, const std::string& source, const build_layout& layout,
                            const std::string& object) const;
    std::filesystem::path object_path_in(const std::string& source, const build_layout& layout) const;
    std::string object_path_text(const std::string& source, const build_layout& layout) const;
    bool has_sysroot_word() const;
};

}  // namespace ze::pm
