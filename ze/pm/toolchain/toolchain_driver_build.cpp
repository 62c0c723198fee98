// The toolchain driver's running half: up-to-date tests, parallel compilation,
// archiving and linking.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/filesystem/untrusted_tree.hpp"
#include "core/io/descriptor.hpp"
#include "core/log/journal.hpp"
#include "core/process/interruption.hpp"
#include "core/threading/job_slots.hpp"
#include "core/threading/thread_pool.hpp"
#include "ze/pm/manifest/include_lookups.hpp"
#include "ze/pm/workspace/dependency_file.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/journal/tool_output.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/toolchain/compile_record.hpp"
#include "ze/pm/toolchain/object_index.hpp"
#include "ze/pm/toolchain_driver.hpp"

namespace ze::pm {

namespace fs = std::filesystem;
using core::filesystem::untrusted_tree;
using ze::core::log::journal;
using ze::core::log::journal_level;

namespace {

fs::path record_file(const fs::path& output) { return fs::path(output.string() + ".cmd"); }

// What pelk reads of a step's own files, which the step may have replaced by anything: a
// command record holds one command line, and a dependency file the files one compile read.
constexpr std::size_t record_limit = std::size_t{4} << 20;
constexpr std::size_t dependency_file_limit = std::size_t{64} << 20;

bool lies_below(const fs::path& path, const fs::path& directory) {
    const std::string& text = path.native();
    const std::string& prefix = directory.native();
    return text.size() > prefix.size() + 1 && text.starts_with(prefix) &&
           (prefix.ends_with('/') || text[prefix.size()] == '/');
}

// A build directory is written by the target's own build steps, which for a fetched
// dependency run code that came with it: what pelk writes, reads or removes there is
// reached from the directory's descriptor, the name itself and never what a link there
// points to. An output outside the tree (a layout that keeps objects beside their
// sources) is reached from its own directory.
template <typename Action>
auto at_output(const untrusted_tree* tree, const fs::path& output, Action&& action) {
    if (tree != nullptr && lies_below(output, tree->root())) return action(*tree, output);
    const untrusted_tree own(output.parent_path());
    return action(own, output);
}

// The names GNU ar and its kin give the archive they write beside the real one before
// renaming it over it: "st" and the six characters of mkstemp.
bool archive_temporary(std::string_view name) {
    return name.size() == 8 && name.starts_with("st") &&
           std::all_of(name.begin() + 2, name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The archive temporaries in the directory of the tree.
std::vector<std::string> archive_temporaries(const untrusted_tree& tree, const fs::path& directory) {
    std::vector<std::string> names = tree.names(directory);
    std::erase_if(names, [](const std::string& name) { return !archive_temporary(name); });
    std::sort(names.begin(), names.end());
    return names;
}

// What a step writes under its final names (its output and the dependency file beside
// it) goes when the step fails or is interrupted, as make and ninja do: a tool writing in
// place would leave partial bytes there, newer than every input. So does the temporary
// archive an archiver cut short leaves beside its output. Each name goes itself: never
// what a link there points to, never a path outside the build tree.
class step_outputs {
public:
    step_outputs(const untrusted_tree* tree, const fs::path& output, bool archive)
        : tree_(tree), output_(output), archive_(archive) {
        if (!archive_) return;
        // An archive step keeps a record of the temporaries there before it while it runs:
        // one found at the start is a killed run's, and the temporaries that are not in it
        // were that run's archiver's. They go, unless another archive step of ours writes
        // in the directory now (the workspace lock keeps other runs out); else they would
        // stay for good, each later step keeping what was there before it.
        const std::lock_guard lock(archiving_mutex());
        const bool alone = archiving().count(output_.parent_path()) == 0;
        archiving().insert(output_.parent_path());
        archiving_here_ = true;
        if (alone) {
            if (const std::optional<std::vector<std::string>> before = record_read()) remove_temporaries(*before);
        }
        temporaries_ = listed_temporaries();
        record_write();
    }
    ~step_outputs() {
        if (!kept_) remove();
        if (!archiving_here_) return;
        on_record([](const untrusted_tree& tree, const fs::path& record) { tree.remove(record); });
        const std::lock_guard lock(archiving_mutex());
        archiving().erase(archiving().find(output_.parent_path()));
    }
    step_outputs(const step_outputs&) = delete;
    step_outputs& operator=(const step_outputs&) = delete;

    void keep() { kept_ = true; }
    // Whatever stands at the names the step will write goes before it runs: a FIFO there
    // would hold the tool up, a link lead its write elsewhere.
    void clear() const { names_remove(); }

private:
    static void quietly_remove(const untrusted_tree& tree, const fs::path& path) {
        try {
            tree.remove(path);
        } catch (const std::exception&) {
            // Damage or a path out of the tree: left alone.
        }
    }

    std::vector<std::string> listed_temporaries() const {
        try {
            return at_output(tree_, output_, [&](const untrusted_tree& tree, const fs::path& output) {
                return archive_temporaries(tree, tree.relative(output).parent_path());
            });
        } catch (const std::exception&) {
            return {};
        }
    }

    // Calls the action with the tree and the record of an archive step's temporaries,
    // "<output>.before"; nothing when the directory can't be reached.
    template <typename Action>
    void on_record(Action&& action) const {
        try {
            at_output(tree_, output_, [&](const untrusted_tree& tree, const fs::path& output) {
                action(tree, fs::path(output.native() + ".before"));
            });
        } catch (const std::exception&) {
            // Damage or a path out of the tree: left alone.
        }
    }

    // The names a killed run's step recorded (sorted), if it left its record.
    std::optional<std::vector<std::string>> record_read() const {
        std::optional<std::vector<std::string>> names;
        on_record([&](const untrusted_tree& tree, const fs::path& record) {
            const core::filesystem::untrusted_read found = tree.read(record);
            if (!found) return;
            names.emplace();
            for (std::size_t at = 0; at < found.bytes.size();) {
                const std::size_t end = std::min(found.bytes.find('\n', at), found.bytes.size());
                if (end > at) names->emplace_back(found.bytes.substr(at, end - at));
                at = end + 1;
            }
            std::sort(names->begin(), names->end());
        });
        return names;
    }

    void record_write() const {
        std::string text;
        for (const std::string& name : temporaries_) text.append(name).append("\n");
        on_record([&](const untrusted_tree& tree, const fs::path& record) { tree.replace(record, text); });
    }

    // The directories archive steps write in now, once per step (two libraries of a
    // project may share one).
    static std::mutex& archiving_mutex() {
        static std::mutex mutex;
        return mutex;
    }
    static std::multiset<fs::path>& archiving() {
        static std::multiset<fs::path> directories;
        return directories;
    }

    // The archive temporaries beside the output, but those in `kept` (sorted).
    void remove_temporaries(const std::vector<std::string>& kept) const {
        try {
            at_output(tree_, output_, [&](const untrusted_tree& tree, const fs::path& output) {
                const fs::path directory = tree.relative(output).parent_path();
                for (const std::string& name : archive_temporaries(tree, directory)) {
                    if (!std::binary_search(kept.begin(), kept.end(), name)) quietly_remove(tree, directory / name);
                }
            });
        } catch (const std::exception&) {
            // Its directory can't be opened: nothing of it is there to remove.
        }
    }

    // The output and its dependency file, each name itself.
    void names_remove() const {
        if (output_.empty()) return;
        try {
            at_output(tree_, output_, [&](const untrusted_tree& tree, const fs::path& output) {
                quietly_remove(tree, output);
                quietly_remove(tree, output.native() + ".d");
            });
        } catch (const std::exception&) {
            // Its directory can't be opened: nothing of it is there to remove (a step then
            // fails on it).
        }
    }

    void remove() {
        if (output_.empty()) return;
        names_remove();
        if (archive_) remove_temporaries(temporaries_);
    }

    const untrusted_tree* tree_;
    const fs::path& output_;
    bool archive_;
    std::vector<std::string> temporaries_;  // there before the step
    bool kept_ = false;
    bool archiving_here_ = false;
};

compile_command_descriptor make_record(toolchain_driver::arguments argv, std::string command,
                                       const build_layout& layout, const std::string& file, const std::string& output) {
    compile_command_descriptor record;
    record.directory = layout.project_directory.string();
    record.command = std::move(command);
    record.file = file;
    record.output = output;
    record.arguments = std::move(argv);
    return record;
}

compile_command_descriptor make_record(const toolchain_driver::arguments& argv, const build_layout& layout,
                                       const std::string& file, const std::string& output) {
    return make_record(argv, process_runner::join(argv), layout, file, output);
}

// Whether the output's command record holds exactly this command line.
bool command_recorded(const untrusted_tree& tree, const std::string& output, std::string_view command) {
    const core::filesystem::untrusted_read recorded = tree.read(output + ".cmd", record_limit);
    return recorded && recorded.bytes == command;
}

// The SHA-256 of a regular file's bytes, streamed: an object or archive of any size costs
// one block of memory. Empty when it can't be read or is no regular file (a FIFO planted
// among the objects is never waited on). Below the build directory it is reached from
// there, no link followed on the way.
std::string digest_of(const std::string& path, const fs::path& build_directory) {
    if (!lies_below(path, build_directory) || !build_directory.has_filename()) return file_digest(path);
    try {
        const untrusted_tree build(untrusted_tree(build_directory.parent_path()), build_directory.filename());
        const core::io::descriptor file = build.open_regular(path);
        if (!file.valid()) return {};
        return sha256::of_descriptor(file.get(), path);
    } catch (const std::exception&) {
        return {};
    }
}

// The directories a build step may write. A workspace member's write where its tools
// expect; a fetched dependency's steps run code that came with it (a toolchain of its
// own, -B or -fplugin= in its options), which would otherwise rewrite the user's
// sources: they write only the dependency's build directory (its objects directory
// within), bound by the descriptor pelk opened it with, and read the rest of the
// workspace (its checkout among it) as it is.
confinement step_confinement(const build_layout& where, bool fetched, const untrusted_tree* build,
                             const untrusted_tree* objects) {
    confinement limits;
    if (fetched) {
        limits.readable = {where.workspace_directory};
        if (build != nullptr) limits.bind(build->root(), build->descriptor(), true);
        if (objects != nullptr && (build == nullptr || !lies_below(objects->root(), build->root()))) {
            limits.bind(objects->root(), objects->descriptor(), true);
        }
    } else {
        limits.writable = {where.project_directory, where.objects_directory, where.build_directory,
                           where.workspace_directory};
    }
    return limits;
}

// The output as it stands at its own name: a link is not followed. Nothing when it is
// missing or can't be looked at.
std::optional<struct ::stat> output_status(const untrusted_tree* tree, const fs::path& output) {
    try {
        return at_output(tree, output, [](const untrusted_tree& in, const fs::path& path) { return in.status(path); });
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The stamp of an output that is a regular file; absent for anything else.
object_index::stamp regular_stamp(const untrusted_tree* tree, const fs::path& output) {
    const std::optional<struct ::stat> status = output_status(tree, output);
    if (!status || !S_ISREG(status->st_mode)) return {};
    return object_index::output_stamp_from(*status);
}

// The record is replaced, never written through: a link or FIFO the step left at its
// name goes. One that can't be written is no failure: the output is then due again.
void record_write(const untrusted_tree* tree, const fs::path& output, const std::string& command) {
    try {
        at_output(tree, output, [&](const untrusted_tree& in, const fs::path& path) {
            in.replace(record_file(path), command);
        });
    } catch (const std::exception&) {
    }
}

void record_remove(const untrusted_tree* tree, const fs::path& output) {
    try {
        at_output(tree, output, [](const untrusted_tree& in, const fs::path& path) { in.remove(record_file(path)); });
    } catch (const std::exception&) {
    }
}

std::optional<untrusted_tree> tree_of(const fs::path& directory, bool create) {
    try {
        return std::optional<untrusted_tree>(std::in_place, directory, create);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The build directory, reached from its parent (pelk's own) with no link followed at its
// name; with create, made, and anything else in its place replaced by a directory.
untrusted_tree build_tree_open(const build_layout& where, bool create) {
    const fs::path& build = where.build_directory;
    if (!build.has_filename() || build.parent_path() == build) return untrusted_tree(build, create);
    const untrusted_tree parent(build.parent_path(), create);
    return untrusted_tree(parent, build.filename(), create);
}

// The objects directory, reached from the build directory with no link followed where it
// lies in it: the target's steps write there, and may leave a link in its place.
untrusted_tree objects_tree_open(const untrusted_tree* build, const build_layout& where, bool create) {
    if (build == nullptr || !lies_below(where.objects_directory, build->root())) {
        return untrusted_tree(where.objects_directory, create);
    }
    return untrusted_tree(*build, build->relative(where.objects_directory), create);
}

// The same, nothing when it can't be opened (or made).
template <typename Open>
std::optional<untrusted_tree> opened_or_none(Open&& open) {
    try {
        return std::optional<untrusted_tree>(open());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<untrusted_tree> build_tree_of(const build_layout& where, bool create) {
    return opened_or_none([&] { return build_tree_open(where, create); });
}

std::optional<untrusted_tree> objects_tree_of(const untrusted_tree* build, const build_layout& where, bool create) {
    return opened_or_none([&] { return objects_tree_open(build, where, create); });
}

// A directory the steps write, made or repaired for them now (its owner's rights given
// back where a step took them): without it pelk would reach what it writes there by path,
// through whatever link a step left, so the build stops instead.
template <typename Open>
untrusted_tree own_directory(const fs::path& directory, Open&& open) {
    try {
        return open();
    } catch (const runtime_exception&) {
        throw;  // a directory on its way, named already
    } catch (const std::exception& error) {
        throw runtime_exception("Can't make or repair the directory {}, where the build writes: {}", directory.string(),
                                std::string(error.what()));
    }
}

using detail::include_lookups;

// The variables a compiler's driver reads to find headers, its own programs and
// libraries, or that rewrite its command line: a command's meaning changes with them as
// with its words, so their values are part of the key its record is kept under. Those of
// compiles, then those of links.
constexpr const char* compile_variables[] = {"CPATH",          "C_INCLUDE_PATH",        "CPLUS_INCLUDE_PATH",
                                             "OBJC_INCLUDE_PATH", "OBJCPLUS_INCLUDE_PATH", "COMPILER_PATH",
                                             "GCC_EXEC_PREFIX", "CCC_OVERRIDE_OPTIONS"};
constexpr const char* link_variables[] = {"COMPILER_PATH", "GCC_EXEC_PREFIX", "LIBRARY_PATH", "CCC_OVERRIDE_OPTIONS"};

// "\n<name>=<value>" for each of those set: nothing when none is, so that the key of a
// command is its words alone then.
template <std::size_t count>
std::string environment_key(const char* const (&names)[count]) {
    std::string key;
    for (const char* name : names) {
        if (const char* value = std::getenv(name)) {
            key += '\n';
            key += name;
            key += '=';
            key += value;
        }
    }
    return key;
}

}  // namespace

void toolchain_driver::command_record(const fs::path& output, const arguments& argv) {
    record_write(nullptr, output, process_runner::join(argv));
}

void toolchain_driver::command_record_remove(const fs::path& output) { record_remove(nullptr, output); }

std::vector<std::string> toolchain_driver::dependency_file_parse(std::string_view text) {
    return ze::pm::dependency_file_parse(text);
}

struct toolchain_driver::step_trees {
    std::optional<untrusted_tree> build, objects;
};

bool toolchain_driver::object_up_to_date(const arguments& argv, const fs::path& object) const {
    object_index index;
    prerequisite_stamps stamps;
    try {
        const untrusted_tree directory(object.parent_path());
        return object_current(process_runner::join(argv) + environment_key(compile_variables), directory,
                              object.filename().string(), index, stamps);
    } catch (const std::exception&) {
        return false;
    }
}

bool toolchain_driver::object_current(const std::string& command, const untrusted_tree& tree, const std::string& object,
                                      object_index& index, prerequisite_stamps& stamps) const {
    if (force || toolchain.dependency_file_options.empty()) return false;
    // The object itself, at its name: a link or FIFO there is no object of this build.
    const object_index::stamp at = object_index::stamp_of(tree.descriptor(), object.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!at.present()) return false;
    if (const object_index::entry* recorded = index.find(object)) {
        // The object, and everything its compile looked at, as it left and saw them.
        if (recorded->object != at || recorded->command != command) return false;
        for (const std::uint32_t observation : recorded->observations) {
            if (!stamps.holds(index, observation)) return false;
        }
        for (const std::uint32_t set : recorded->sets) {
            if (!stamps.set_holds(index, set)) return false;
        }
        return true;
    }
    // Unknown to the index (a tree from before it, or a compile cut short before the index
    // was written): the object's own files say, by their times, and what they say goes in.
    if (!command_recorded(tree, object, command)) return false;
    const core::filesystem::untrusted_read text = tree.read(object + ".d", dependency_file_limit);
    if (!text) return false;
    const std::vector<std::string> paths = dependency_file_parse(text.bytes);
    if (paths.empty()) return false;
    std::vector<std::uint32_t> observations;
    observations.reserve(paths.size());
    for (const std::string& path : paths) {
        const std::uint32_t position = index.position(path);
        const object_index::stamp& seen = stamps.of(index, position);
        if (!seen.present() || seen.modified > at.modified) return false;
        observations.push_back(index.observe({position, object_index::observation::kind::file, seen, {}}));
    }
    index.set(object, at, command, std::move(observations));
    return true;
}

std::vector<object_index::link_input> toolchain_driver::link_inputs(const target_descriptor& target,
                                                                    const build_layout& where,
                                                                    const object_index* compiled) const {
    std::vector<object_index::link_input> inputs;
    const std::string objects_prefix = where.objects_directory.native() + "/";
    for (const auto& source : target.sources) {
        object_index::link_input input;
        input.path = object_path_text(source, where);
        const object_index::entry* recorded =
            compiled != nullptr && input.path.starts_with(objects_prefix)
                ? compiled->find(input.path.substr(objects_prefix.size()))
                : nullptr;
        input.at = recorded != nullptr ? recorded->object
                                       : object_index::stamp_of(AT_FDCWD, input.path.c_str(), AT_SYMLINK_NOFOLLOW);
        inputs.push_back(std::move(input));
    }
    // An archive holds its own objects only: the libraries it names for its users' links
    // go into it no more than they are read to make it.
    if (target.type == "static-library") return inputs;
    // Every file the linker could take for a library, there or not: one that appears
    // where it would be found first changes the link as much as one that changes.
    for (const fs::path& file : library_candidates(target, where)) {
        inputs.push_back({file.native(), object_index::stamp_of(AT_FDCWD, file.c_str()), {}});
    }
    return inputs;
}

bool toolchain_driver::link_current(const std::string& command, const fs::path& artifact,
                                    std::vector<object_index::link_input>& inputs, object_index& index,
                                    const fs::path& build_directory) const {
    if (force) return false;
    const object_index::stamp at = object_index::stamp_of(AT_FDCWD, artifact.c_str(), AT_SYMLINK_NOFOLLOW);
    if (!at.present()) return false;
    const object_index::link_entry* recorded = index.link();
    if (recorded != nullptr && recorded->artifact == artifact.native()) {
        if (recorded->at != at || recorded->command != command || recorded->inputs.size() != inputs.size()) {
            return false;
        }
        bool restamped = false;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const object_index::link_input& was = recorded->inputs[i];
            object_index::link_input& now = inputs[i];
            if (was.path != now.path) return false;
            if (was.at == now.at) {
                now.digest = was.digest;
                continue;
            }
            // Written again, or put back, since: changed only if its bytes are.
            if (!was.at.present() || !now.at.present() || was.at.size != now.at.size) return false;
            now.digest = digest_of(now.path, build_directory);
            if (now.digest.empty() || now.digest != was.digest) return false;
            restamped = true;
        }
        if (restamped) index.link_set({artifact.native(), at, command, inputs});
        return true;
    }
    // No record of this artifact (the index lost, or a tree from before it): nothing is
    // known of what it was made from, and times can't tell an input put back with an
    // older one, so it is made again.
    return false;
}

void toolchain_driver::digests_fill(std::vector<object_index::link_input>& inputs,
                                    const object_index::link_entry* before, const fs::path& build_directory) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        object_index::link_input& input = inputs[i];
        if (!input.at.present() || !input.digest.empty()) continue;
        if (before != nullptr && i < before->inputs.size() && before->inputs[i].path == input.path &&
            before->inputs[i].at == input.at) {
            input.digest = before->inputs[i].digest;
        } else {
            input.digest = digest_of(input.path, build_directory);
        }
    }
}

toolchain_driver::record_result toolchain_driver::execute(const arguments& argv, const build_layout& where,
                                                          const std::string& file, const fs::path& output) const {
    const std::optional<untrusted_tree> build = build_tree_of(where, true);
    return run_step(argv, where, file, output, build ? &*build : nullptr, false);
}

toolchain_driver::record_result toolchain_driver::run_step(const arguments& argv, const build_layout& where,
                                                           const std::string& file, const fs::path& output,
                                                           const untrusted_tree* tree, bool archive) const {
    compile_command_descriptor record = make_record(argv, where, file, output);
    journal::emit_if(journal_level::debug, "{}", record.command);
    // What the build directory holds is reached from it, never by a path that a link there
    // could lead elsewhere.
    if (lies_below(output, where.build_directory) && (tree == nullptr || !lies_below(output, tree->root()))) {
        throw runtime_exception("{} lies in the build directory {}, which the build could not open", output.string(),
                                where.build_directory.string());
    }
    if (tree != nullptr && lies_below(output, tree->root())) {
        // Made with no link followed; a link, FIFO or file a step left in the way goes.
        try {
            tree->repaired_directories(tree->relative(output).parent_path());
        } catch (const std::exception&) {
        }
    } else {
        std::error_code ignored;
        fs::create_directories(output.parent_path(), ignored);
    }

    step_trees trees;
    const process_options options = step_process(where, trees);
    process_result result;
    {
        struct slot {
            core::threading::job_slots* slots;
            explicit slot(core::threading::job_slots* s) : slots(s) {
                if (slots != nullptr) slots->acquire();
            }
            ~slot() {
                if (slots != nullptr) slots->release();
            }
            slot(const slot&) = delete;
            slot& operator=(const slot&) = delete;
        } held(process_slots);
        step_outputs written(tree, output, archive);
        written.clear();
        result = process_runner::run(argv, options);
        // A command cut by the signal has not failed: the build stops here.
        core::process::interruption::check();
        if (result.status == 0) written.keep();
    }
    record.out = std::move(result.out);
    record.err = std::move(result.err);
    if (result.status != 0) {
        // The tool quotes sources and names files a dependency chose: shown, never obeyed.
        journal::error("{}\n{}", record.command,
                       core::text::outside_lines{failed_tool_output(record.out, record.err, argv, result.status)});
        return {1, std::move(record)};
    }
    if (!record.err.empty()) {
        journal::emit_if(journal_level::warn, "{}", core::text::outside_lines{printable_tool_output(record.err, argv)});
    }
    return {0, std::move(record)};
}

process_options toolchain_driver::step_process(const build_layout& where, step_trees& trees) const {
    process_options options;
    options.working_directory = where.project_directory;
    if (fetched) {
        // The directories its steps write, as pelk reaches them now: whatever an earlier
        // step left at their names is never bound.
        trees.build = build_tree_of(where, true);
        if (!trees.build) throw runtime_exception("Cannot open the build directory {}", where.build_directory.string());
        if (!lies_below(where.objects_directory, trees.build->root())) trees.objects = tree_of(where.objects_directory, true);
    }
    confinement limits = step_confinement(where, fetched, trees.build ? &*trees.build : nullptr,
                                          trees.objects ? &*trees.objects : nullptr);
    limits.readable.insert(limits.readable.end(), readable_directories.begin(), readable_directories.end());
    // A fetched package's own sysroot lies in its checkout or build directory, which its
    // steps see already (see the configuration's check): never bound by a path that a
    // link there could lead elsewhere.
    if (!toolchain.sysroot.empty() && toolchain.sysroot != "/" && !fetched) {
        limits.readable.emplace_back(toolchain.sysroot);
    }
    options.confinement = std::move(limits);
    options.sandboxes = sandboxes;
    return options;
}

detail::include_lookups::search_order toolchain_driver::search_order_ask(const arguments& prefix, const build_layout& where,
                                                                         const untrusted_tree& directory,
                                                                         const std::string& extension) const {
    // The compile's words but the dependency file's, on an empty source of the same kind
    // in the given directory, preprocessed only.
    if (prefix.size() < toolchain.dependency_file_options.size() + 1) return {};
    arguments argv(prefix.begin(), prefix.end() - static_cast<std::ptrdiff_t>(toolchain.dependency_file_options.size()));
    const std::string name = ".search-order" + extension;
    try {
        directory.replace(name, "");
    } catch (const std::exception&) {
        return {};
    }
    // Shaped as a compile (a wrapper in front of the compiler tells one by its source
    // word), stopped after preprocessing.
    argv.insert(argv.end(), {"-E", "-v"});
    if (!toolchain.source_specifier_prefix.empty()) argv.push_back(toolchain.source_specifier_prefix);
    argv.insert(argv.end(), {(directory.root() / name).string(), "-o", "/dev/null"});
    try {
        step_trees trees;
        process_options options = step_process(where, trees);
        // Its words as written, not a translation's.
        options.environment.emplace_back("LC_ALL", "C");
        const process_result result = process_runner::run(argv, options);
        if (result.status != 0) return {};
        return detail::include_lookups::listed(result.err);
    } catch (const core::process::interrupted&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
}

toolchain_driver::record_result toolchain_driver::object_build(const std::string& source,
                                                               const target_descriptor& target) const {
    build_layout where = layout_for(target);
    return execute(object_build_command(source, target), where, resolve_text(where.project_directory, source),
                   object_path(source, target));
}

toolchain_driver::records_result toolchain_driver::compile(const target_descriptor& target,
                                                           compiled_objects* compiled) const {
    build_layout where = layout_for(target);
    // The words before the source's own are the same for every source: made and joined once.
    const arguments prefix = compile_prefix(where, options_resolve(target).first, target);
    const std::string prefix_joined = process_runner::join(prefix);
    std::size_t count = target.sources.size();
    std::vector<record_result> slots(count);
    std::vector<arguments> commands(count);
    std::vector<std::string> joined(count);
    std::vector<std::string> keys(count);  // what the record is kept under: the words and the environment's say
    const std::string environment = environment_key(compile_variables);
    std::vector<std::string> objects(count);  // as text: a no-op build holds one for every source
    std::vector<std::size_t> due;
    // Each object's stamp, command record and dependency file are looked up below its
    // objects directory through one descriptor: the kernel walks two or three components
    // for each, not the whole absolute path, and follows no link the target's steps left
    // there. The index there usually answers for all.
    std::string objects_prefix = where.objects_directory.native() + "/";
    std::optional<untrusted_tree> build_directory = build_tree_of(where, false);
    std::optional<untrusted_tree> objects_directory =
        objects_tree_of(build_directory ? &*build_directory : nullptr, where, false);
    auto index = std::make_shared<object_index>(objects_directory ? object_index::read(*objects_directory)
                                                                  : object_index{});
    object_index elsewhere;  // objects outside the objects directory: judged by their files each time
    prerequisite_stamps stamps, elsewhere_stamps;
    // Objects are named in the index by their path below the objects directory. Without
    // that directory there are no objects yet, and each is compiled.
    std::vector<std::optional<std::string>> names(count);
    std::size_t current_named = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& source = target.sources[i];
        objects[i] = object_path_text(source, where);
        commands[i] = compile_words(prefix, source, where, objects[i]);
        std::string& command = joined[i];
        command = prefix_joined;
        for (std::size_t w = prefix.size(); w < commands[i].size(); ++w) {
            command += ' ';
            process_runner::append_quoted(command, commands[i][w]);
        }
        keys[i] = command + environment;
        const std::string& key = keys[i];
        const std::string& object = objects[i];
        if (object.starts_with(objects_prefix)) names[i] = object.substr(objects_prefix.size());
        const std::optional<std::string>& name = names[i];
        bool current = false;
        if (!name) {
            const fs::path outside(objects[i]);
            if (const std::optional<untrusted_tree> beside = tree_of(outside.parent_path(), false)) {
                current = object_current(key, *beside, outside.filename().string(), elsewhere, elsewhere_stamps);
            }
        } else if (objects_directory && index->find(*name) != nullptr) {
            // An object the index doesn't know (the index lost, a compile cut short) is
            // compiled: its times can't tell a source put back with an older time.
            current = object_current(key, *objects_directory, *name, *index, stamps);
        }
        if (current) {
            if (name) ++current_named;
            // Not compiled: its words go to the record as they are.
            slots[i] = {0, make_record(std::move(commands[i]), std::move(command), where,
                                       resolve_text(where.project_directory, source), objects[i])};
            continue;
        }
        due.push_back(i);
        if (!name) continue;
        // What its last compile looked up is looked at before this one runs: a file a lookup
        // found then and finds nothing at after it may have been found by it.
        if (const object_index::entry* before = index->find(*name)) {
            const auto look = [&](std::uint32_t observation) { stamps.of(*index, index->observed(observation).path); };
            std::for_each(before->observations.begin(), before->observations.end(), look);
            for (const std::uint32_t set : before->sets) {
                std::for_each(index->shared(set).begin(), index->shared(set).end(), look);
            }
        }
        index->erase(*name);
    }
    // Left now are the entries of current objects and of sources the target no longer has.
    if (index->size() > current_named) {
        std::unordered_set<std::string> named;
        for (const auto& name : names) {
            if (name) named.insert(*name);
        }
        index->retain(named);
    }
    const auto build_made = [&]() -> const untrusted_tree& {
        if (!build_directory) {
            build_directory = own_directory(where.build_directory, [&] { return build_tree_open(where, true); });
        }
        return *build_directory;
    };
    if (!due.empty() && !objects_directory) {
        // Made now, and a link or file the steps left in its place replaced.
        objects_directory = own_directory(where.objects_directory, [&] {
            return objects_tree_open(&build_made(), where, true);
        });
    }
    const untrusted_tree* objects_tree = objects_directory ? &*objects_directory : nullptr;
    // An object outside the objects directory but in the build directory (a source outside
    // the project) is reached from the build directory.
    const auto step_tree = [&](std::size_t i) -> const untrusted_tree* {
        if (names[i] || !lies_below(objects[i], where.build_directory)) return objects_tree;
        return &build_made();
    };
    std::vector<const untrusted_tree*> trees(count, objects_tree);
    for (std::size_t i : due) trees[i] = step_tree(i);
    // The index never vouches for an object while it is being compiled: a compile cut
    // short would leave it naming the object's old prerequisites.
    if (index->changed() && objects_tree != nullptr) index->write(*objects_tree);
    // What a successful compile left, for the index: the object, and the record of what it
    // read and looked up unless something of that changed since the compile started.
    struct made {
        object_index::stamp object;
        std::optional<compile_record> record;
    };
    std::vector<std::optional<made>> fresh(count);
    scanned_files scanned;
    // The order the compiles search for headers, as the compiler says it with -v: asked
    // once for each kind of source (by its extension) in a build that compiles one.
    std::mutex orders_mutex;
    std::map<std::string, std::shared_ptr<const include_lookups::search_order>> orders;
    const auto order_for = [&](const std::string& source) {
        const std::string extension = fs::path(source).extension().string();
        const std::lock_guard hold(orders_mutex);
        std::shared_ptr<const include_lookups::search_order>& order = orders[extension];
        // Its empty source lies in the build directory, beside the objects: though asked
        // in a compile's shape, it is no object of the target.
        const untrusted_tree& beside = build_directory ? *build_directory : *objects_tree;
        if (!order) order = std::make_shared<const include_lookups::search_order>(search_order_ask(prefix, where, beside, extension));
        return order;
    };

    std::atomic<std::uint32_t> started{0};
    const auto due_count = static_cast<std::uint32_t>(due.size());
    const std::string project = journal_context::project();
    auto job = [&](std::size_t i) {
        const std::string& source = target.sources[i];
        try {
            // Once the signal came, what is still queued is not started.
            core::process::interruption::check();
            journal_context::project_set(project);  // the workers speak for this project
            auto& progress = journal_context::progress();
            progress.index = started.fetch_add(1) + 1;
            progress.count = due_count;
            journal::emit_if(journal_level::info, "Compiling {}", source);
            // An object from an interrupted compile may be newer than its sources; without
            // its command record it can never count as up to date.
            record_remove(trees[i], objects[i]);
            const std::string source_path = resolve_text(where.project_directory, source);
            const std::int64_t start = compile_record::clock_now();
            slots[i] = run_step(commands[i], where, source_path, objects[i], trees[i], false);
            if (slots[i].first != 0 && std::string_view(source).ends_with(".c") && toolchain.language != "c") {
                journal::emit_if(journal_level::warn,
                                 "{} is a C source, which the toolchain '{}' compiles as {}: C code that C++ refuses "
                                 "fails there. Put the C sources in a project of their own whose target selects a C "
                                 "toolchain (see C sources in the guide's building.md)",
                                 source, toolchain.name, toolchain.language.empty() ? "C++" : toolchain.language);
            }
            if (slots[i].first != 0) return;
            record_write(trees[i], objects[i], keys[i]);
            // Only the compile's own regular files go into the index: anything else there
            // makes the object due again.
            const object_index::stamp at = regular_stamp(trees[i], objects[i]);
            if (!at.present() || objects_tree == nullptr || !names[i]) return;
            const core::filesystem::untrusted_read dependencies =
                objects_tree->read(*names[i] + ".d", dependency_file_limit);
            if (dependencies) {
                fresh[i] = made{at, compile_record::taken(dependency_file_parse(dependencies.bytes), source_path,
                                                          where.project_directory, where.workspace_directory,
                                                          *order_for(source), scanned, start)};
            } else if (dependencies.found == core::filesystem::untrusted_read::state::damaged) {
                // A FIFO or link there would hold up or mislead the next compile that
                // writes it: the name goes, and the object stays due.
                record_remove(objects_tree, objects[i]);
                try {
                    objects_tree->remove(*names[i] + ".d");
                } catch (const std::exception&) {
                }
            }
        } catch (const core::process::interrupted&) {
            // Not a failure of the source: the whole build stops once every job is back.
            slots[i] = {1, {}};
        } catch (const std::exception& error) {
            const failure_message message = failure_message_of(error);
            journal::error("Compiling {} failed: {}", source, message.marked());
            compile_command_descriptor record;
            record.file = source;
            record.err = error.what();
            slots[i] = {1, std::move(record)};
        }
    };

    if (!due.empty()) {
        if (processes_starting) processes_starting();
        // What was written before the build got here is then older than every compile's
        // start, never of the same tick of the file system's clock.
        compile_record::clock_wait_past(compile_record::clock_now());
    }
    std::size_t threads = jobs != 0 ? jobs : std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<std::size_t>(threads, due.size());
    if (threads > 1) {
        std::latch done(static_cast<std::ptrdiff_t>(due.size()));
        {
            ze::core::threading::thread_pool pool(static_cast<unsigned>(threads));
            for (std::size_t i : due) {
                pool.submit(
                    [&job, &done, i] {
                        struct count_down {
                            std::latch& latch;
                            ~count_down() { latch.count_down(); }
                        } guard{done};
                        job(i);
                    },
                    ze::core::threading::task_priority::normal);
            }
            done.wait();
        }
    } else {
        for (std::size_t i : due) job(i);
    }

    for (std::size_t i : due) {
        if (!fresh[i]) continue;
        if (!fresh[i]->record || !fresh[i]->record->lookups_held(*index, stamps)) {
            journal::emit_if(journal_level::debug,
                             "What {} read or looked up changed while it compiled: the next build compiles it again",
                             target.sources[i]);
            continue;
        }
        compile_record::positions seen = fresh[i]->record->observe(*index);
        index->set(*names[i], fresh[i]->object, std::move(keys[i]), std::move(seen.observations), std::move(seen.sets));
    }
    if (index->changed() && objects_tree != nullptr) index->write(*objects_tree);
    if (compiled != nullptr) *compiled = std::move(index);
    core::process::interruption::check();

    records_result result{0, {}};
    result.second.reserve(count);
    for (auto& slot : slots) {
        if (slot.first != 0) result.first = 1;
        result.second.push_back(std::move(slot.second));
    }
    return result;
}

toolchain_driver::records_result toolchain_driver::build_resolved(const target_descriptor& target) const {
    compiled_objects compiled;
    records_result result = compile(target, &compiled);
    if (result.first != 0) return result;
    if (auto linked = link(target, std::move(compiled))) {
        result.first = linked->first;
        result.second.push_back(std::move(linked->second));
    }
    return result;
}

std::optional<toolchain_driver::record_result> toolchain_driver::link(const target_descriptor& target,
                                                                      compiled_objects compiled) const {
    if (target.type == "header-library" || target.type == "data") return std::nullopt;

    fs::path artifact = artifact_path(target);
    arguments argv;
    if (target.type == "executable") {
        argv = link_command(target, {});
    } else if (target.type == "shared-library") {
        argv = link_command(target, toolchain.linker_options);
    } else {
        argv = archive_link_command(target);
    }
    build_layout where = layout_for(target);
    record_result linked{0, make_record(argv, where, "", artifact)};
    // Without compile()'s index, the objects are looked at themselves.
    std::vector<object_index::link_input> inputs = link_inputs(target, where, compiled.get());
    // The index is read and written at its name in the objects directory as reached from
    // the build directory, no link followed.
    std::optional<untrusted_tree> build = build_tree_of(where, false);
    std::optional<untrusted_tree> objects = objects_tree_of(build ? &*build : nullptr, where, false);
    if (!compiled) compiled = std::make_shared<object_index>(objects ? object_index::read(*objects) : object_index{});
    object_index& index = *compiled;
    const auto index_write = [&] {
        if (!build) build = build_tree_of(where, true);
        if (!objects) objects = objects_tree_of(build ? &*build : nullptr, where, true);
        if (objects) index.write(*objects);
    };
    std::string file_name = artifact.filename().string();
    const std::string key = linked.second.command + environment_key(link_variables);
    if (link_current(key, artifact, inputs, index, where.build_directory)) {
        journal::emit_if(journal_level::debug, "{} is up to date", file_name);
        if (index.changed()) index_write();
        return linked;
    }
    if (processes_starting) processes_starting();
    journal::emit_if(journal_level::info, "Linking {}", file_name);
    if (!build) build = own_directory(where.build_directory, [&] { return build_tree_open(where, true); });
    const untrusted_tree* build_tree = &*build;
    // Before the tool reads them: one that changes while it runs then differs from its
    // record, and the artifact is made again.
    digests_fill(inputs, index.link(), where.build_directory);
    const bool archive = target.type == "static-library";
    if (archive) {
        try {
            at_output(build_tree, artifact, [](const untrusted_tree& in, const fs::path& path) { in.remove(path); });
        } catch (const std::exception&) {
            // Left for the archiver, which fails on what it can't replace.
        }
    }
    // Likewise for a link that is interrupted: no record until it has succeeded.
    record_remove(build_tree, artifact);
    linked = run_step(argv, where, "", artifact, build_tree, archive);
    if (linked.first == 0) {
        record_write(build_tree, artifact, key);
        // An artifact that is no regular file of its own is never taken for current.
        const object_index::stamp at = regular_stamp(build_tree, artifact);
        if (at.present()) {
            index.link_set({artifact.native(), at, key, std::move(inputs)});
            index_write();
        }
    }
    return linked;
}

}  // namespace ze::pm
