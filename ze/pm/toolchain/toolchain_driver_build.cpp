// The toolchain driver's running half: up-to-date tests, parallel compilation,
// archiving and linking.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <fstream>
#include <latch>
#include <memory>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "core/filesystem/file_read.hpp"
#include "core/io/descriptor.hpp"
#include "core/log/journal.hpp"
#include "core/process/interruption.hpp"
#include "core/threading/job_slots.hpp"
#include "core/threading/thread_pool.hpp"
#include "ze/pm/workspace/dependency_file.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/journal/tool_output.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/model/sha256.hpp"
#include "ze/pm/process_runner.hpp"
#include "ze/pm/toolchain/object_index.hpp"
#include "ze/pm/toolchain_driver.hpp"

namespace ze::pm {

namespace fs = std::filesystem;
using ze::core::log::journal;
using ze::core::log::journal_level;

namespace {

fs::path record_file(const fs::path& output) { return fs::path(output.string() + ".cmd"); }

// What a step writes under its final names (its output and the dependency file beside
// it) goes when the step fails or is interrupted, as make and ninja do: a tool writing in
// place would leave partial bytes there, newer than every input.
class step_outputs {
public:
    explicit step_outputs(const fs::path& output) : output_(output) {}
    ~step_outputs() {
        if (!kept_) remove();
    }
    step_outputs(const step_outputs&) = delete;
    step_outputs& operator=(const step_outputs&) = delete;

    void keep() { kept_ = true; }

private:
    void remove() {
        if (output_.empty()) return;
        std::error_code ignored;
        fs::remove(output_, ignored);
        fs::remove(output_.native() + ".d", ignored);
    }

    const fs::path& output_;
    bool kept_ = false;
};

compile_command_descriptor make_record(toolchain_driver::arguments argv, std::string command,
                                       const build_layout& layout, const std::string& file, const fs::path& output) {
    compile_command_descriptor record;
    record.directory = layout.project_directory.string();
    record.command = std::move(command);
    record.file = file;
    record.output = output.string();
    record.arguments = std::move(argv);
    return record;
}

compile_command_descriptor make_record(const toolchain_driver::arguments& argv, const build_layout& layout,
                                       const std::string& file, const fs::path& output) {
    return make_record(argv, process_runner::join(argv), layout, file, output);
}

// Whether the output's command record holds exactly this command line.
bool command_recorded(int directory, const std::string& output, std::string_view command) {
    const auto recorded = core::filesystem::file_read(directory, output + ".cmd");
    return recorded && *recorded == command;
}

// The SHA-256 of the file's bytes; empty when it can't be read.
std::string digest_of(const std::string& path) {
    try {
        return sha256::of_file(path);
    } catch (const std::exception&) {
        return {};
    }
}

// The directories a build step may write. A workspace member's write where its tools
// expect; a fetched dependency's steps run code that came with it (a toolchain of its
// own, -B or -fplugin= in its options), which would otherwise rewrite the user's
// sources: they write only the dependency's objects and build directories, and read the
// rest of the workspace (its checkout, the sysroot) as it is.
confinement step_confinement(const build_layout& where, bool fetched) {
    confinement limits;
    if (fetched) {
        limits.writable = {where.objects_directory, where.build_directory};
        limits.readable = {where.workspace_directory};
    } else {
        limits.writable = {where.project_directory, where.objects_directory, where.build_directory,
                           where.workspace_directory};
    }
    return limits;
}

}  // namespace

void toolchain_driver::command_record(const fs::path& output, const arguments& argv) {
    std::ofstream file(record_file(output), std::ios::binary | std::ios::trunc);
    file << process_runner::join(argv);
}

void toolchain_driver::command_record_remove(const fs::path& output) {
    std::error_code ignored;
    fs::remove(record_file(output), ignored);
}

std::vector<std::string> toolchain_driver::dependency_file_parse(std::string_view text) {
    return ze::pm::dependency_file_parse(text);
}

struct toolchain_driver::prerequisite_stamps {
    std::vector<std::optional<object_index::stamp>> at;  // by position in the index's path table

    // The file as it was when first asked about in this compile.
    const object_index::stamp& of(const object_index& index, std::uint32_t position) {
        if (at.size() < index.path_count()) at.resize(index.path_count());
        std::optional<object_index::stamp>& seen = at[position];
        if (!seen) seen = object_index::stamp_of(AT_FDCWD, index.path(position).c_str());
        return *seen;
    }
};

bool toolchain_driver::object_up_to_date(const arguments& argv, const fs::path& object) const {
    object_index index;
    prerequisite_stamps stamps;
    return object_current(process_runner::join(argv), AT_FDCWD, object.string(), index, stamps);
}

bool toolchain_driver::object_current(const std::string& command, int directory, const std::string& object,
                                      object_index& index, prerequisite_stamps& stamps) const {
    if (force || toolchain.dependency_file_options.empty()) return false;
    const object_index::stamp at = object_index::stamp_of(directory, object.c_str());
    if (!at.present()) return false;
    if (const object_index::entry* recorded = index.find(object)) {
        // The object, and every file it was made from, as its compile left and read them.
        if (recorded->object != at || recorded->command != command) return false;
        for (const object_index::prerequisite& prerequisite : recorded->prerequisites) {
            if (stamps.of(index, prerequisite.path) != prerequisite.at) return false;
        }
        return true;
    }
    // Unknown to the index (a tree from before it, or a compile cut short before the index
    // was written): the object's own files say, by their times, and what they say goes in.
    if (!command_recorded(directory, object, command)) return false;
    const auto text = core::filesystem::file_read(directory, object + ".d");
    if (!text) return false;
    const std::vector<std::string> paths = dependency_file_parse(*text);
    if (paths.empty()) return false;
    std::vector<object_index::prerequisite> prerequisites;
    prerequisites.reserve(paths.size());
    for (const std::string& path : paths) {
        const std::uint32_t position = index.position(path);
        const object_index::stamp& seen = stamps.of(index, position);
        if (!seen.present() || seen.modified > at.modified) return false;
        prerequisites.push_back({position, seen});
    }
    index.set(object, at, command, std::move(prerequisites));
    return true;
}

std::vector<object_index::link_input> toolchain_driver::link_inputs(const target_descriptor& target,
                                                                    const build_layout& where,
                                                                    const object_index* compiled) const {
    std::vector<object_index::link_input> inputs;
    const std::string objects_prefix = where.objects_directory.native() + "/";
    for (const auto& source : target.sources) {
        object_index::link_input input;
        input.path = object_path_in(source, where).native();
        const object_index::entry* recorded =
            compiled != nullptr && input.path.starts_with(objects_prefix)
                ? compiled->find(input.path.substr(objects_prefix.size()))
                : nullptr;
        input.at = recorded != nullptr ? recorded->object : object_index::stamp_of(AT_FDCWD, input.path.c_str());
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
                                    std::vector<object_index::link_input>& inputs, object_index& index) const {
    if (force) return false;
    const object_index::stamp at = object_index::stamp_of(AT_FDCWD, artifact.c_str());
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
            now.digest = digest_of(now.path);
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
                                    const object_index::link_entry* before) {
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        object_index::link_input& input = inputs[i];
        if (!input.at.present() || !input.digest.empty()) continue;
        if (before != nullptr && i < before->inputs.size() && before->inputs[i].path == input.path &&
            before->inputs[i].at == input.at) {
            input.digest = before->inputs[i].digest;
        } else {
            input.digest = digest_of(input.path);
        }
    }
}

toolchain_driver::record_result toolchain_driver::execute(const arguments& argv, const build_layout& where,
                                                          const std::string& file, const fs::path& output) const {
    compile_command_descriptor record = make_record(argv, where, file, output);
    journal::emit_if(journal_level::debug, "{}", record.command);
    std::error_code ignored;
    fs::create_directories(output.parent_path(), ignored);

    process_options options;
    options.working_directory = where.project_directory;
    confinement limits = step_confinement(where, fetched);
    limits.readable.insert(limits.readable.end(), readable_directories.begin(), readable_directories.end());
    if (!toolchain.sysroot.empty() && toolchain.sysroot != "/") limits.readable.emplace_back(toolchain.sysroot);
    options.confinement = std::move(limits);
    options.sandboxes = sandboxes;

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
        step_outputs written(output);
        result = process_runner::run(argv, options);
        // A command cut by the signal has not failed: the build stops here.
        core::process::interruption::check();
        if (result.status == 0) written.keep();
    }
    record.out = std::move(result.out);
    record.err = std::move(result.err);
    if (result.status != 0) {
        // The tool quotes sources and names files a dependency chose: shown, never obeyed.
        journal::error("{}\n{}{}", record.command, core::text::verbatim{printable_tool_output(record.out, argv)},
                       core::text::verbatim{printable_tool_output(record.err, argv)});
        return {1, std::move(record)};
    }
    if (!record.err.empty()) {
        journal::emit_if(journal_level::warn, "{}", core::text::verbatim{printable_tool_output(record.err, argv)});
    }
    return {0, std::move(record)};
}

toolchain_driver::record_result toolchain_driver::object_build(const std::string& source,
                                                               const target_descriptor& target) const {
    build_layout where = layout_for(target);
    return execute(object_build_command(source, target), where, resolve(where.project_directory, source).string(),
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
    std::vector<fs::path> objects(count);
    std::vector<std::size_t> due;
    // Each object's stamp, command record and dependency file are looked up below its
    // objects directory through one descriptor: the kernel walks two or three components
    // for each, not the whole absolute path. The index there usually answers for all.
    std::string objects_prefix = where.objects_directory.native() + "/";
    const core::io::descriptor objects_directory(
        ::open(where.objects_directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    auto index = std::make_shared<object_index>(objects_directory.valid() ? object_index::read(objects_directory.get())
                                                                          : object_index{});
    object_index elsewhere;  // objects outside the objects directory: judged by their files each time
    prerequisite_stamps stamps, elsewhere_stamps;
    // Objects are named in the index by their path below the objects directory. Without
    // that directory there are no objects yet, and each is compiled.
    std::vector<std::optional<std::string>> names(count);
    std::size_t current_named = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto& source = target.sources[i];
        objects[i] = object_path_in(source, where);
        commands[i] = compile_words(prefix, source, where, objects[i]);
        std::string& command = joined[i];
        command = prefix_joined;
        for (std::size_t w = prefix.size(); w < commands[i].size(); ++w) {
            command += ' ';
            process_runner::append_quoted(command, commands[i][w]);
        }
        const std::string& object = objects[i].native();
        if (object.starts_with(objects_prefix)) names[i] = object.substr(objects_prefix.size());
        const std::optional<std::string>& name = names[i];
        bool current = false;
        if (!name) {
            current = object_current(command, AT_FDCWD, object, elsewhere, elsewhere_stamps);
        } else if (objects_directory.valid() && index->find(*name) != nullptr) {
            // An object the index doesn't know (the index lost, a compile cut short) is
            // compiled: its times can't tell a source put back with an older time.
            current = object_current(command, objects_directory.get(), *name, *index, stamps);
        }
        if (current) {
            if (name) ++current_named;
            // Not compiled: its words go to the record as they are.
            slots[i] = {0, make_record(std::move(commands[i]), std::move(command), where,
                                       resolve(where.project_directory, source).string(), objects[i])};
            continue;
        }
        due.push_back(i);
        if (!name) continue;
        // What the compile will read is looked at before it runs: a file that changes
        // while it runs then differs from what is recorded, and is compiled again.
        if (const object_index::entry* before = index->find(*name)) {
            for (const object_index::prerequisite& prerequisite : before->prerequisites) {
                stamps.of(*index, prerequisite.path);
            }
        }
        stamps.of(*index, index->position(resolve(where.project_directory, source).string()));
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
    // The index never vouches for an object while it is being compiled: a compile cut
    // short would leave it naming the object's old prerequisites.
    if (index->changed()) index->write(where.objects_directory);
    // What a successful compile left, for the index: the object and its dependency
    // file's list.
    struct made {
        object_index::stamp object;
        std::vector<std::string> prerequisites;
    };
    std::vector<std::optional<made>> fresh(count);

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
            command_record_remove(objects[i]);
            slots[i] = execute(commands[i], where, resolve(where.project_directory, source).string(), objects[i]);
            if (slots[i].first == 0) {
                command_record(objects[i], commands[i]);
                const object_index::stamp at = object_index::stamp_of(AT_FDCWD, objects[i].c_str());
                const auto dependencies = core::filesystem::file_read(objects[i].native() + ".d");
                if (at.present() && dependencies) fresh[i] = made{at, dependency_file_parse(*dependencies)};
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

    if (!due.empty() && processes_starting) processes_starting();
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
        if (!names[i] || !fresh[i] || fresh[i]->prerequisites.empty()) continue;
        // Each file as it was before the compile when it was looked at then, else as now.
        std::vector<object_index::prerequisite> prerequisites;
        prerequisites.reserve(fresh[i]->prerequisites.size());
        for (const std::string& path : fresh[i]->prerequisites) {
            const std::uint32_t position = index->position(path);
            const object_index::stamp& at = stamps.of(*index, position);
            if (!at.present()) break;
            prerequisites.push_back({position, at});
        }
        if (prerequisites.size() == fresh[i]->prerequisites.size()) {
            index->set(*names[i], fresh[i]->object, std::move(joined[i]), std::move(prerequisites));
        }
    }
    if (index->changed()) index->write(where.objects_directory);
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
    if (!compiled) compiled = std::make_shared<object_index>(object_index::read(where.objects_directory));
    object_index& index = *compiled;
    std::string file_name = artifact.filename().string();
    if (link_current(linked.second.command, artifact, inputs, index)) {
        journal::emit_if(journal_level::debug, "{} is up to date", file_name);
        if (index.changed()) index.write(where.objects_directory);
        return linked;
    }
    if (processes_starting) processes_starting();
    journal::emit_if(journal_level::info, "Linking {}", file_name);
    // Before the tool reads them: one that changes while it runs then differs from its
    // record, and the artifact is made again.
    digests_fill(inputs, index.link());
    std::error_code ignored;
    if (target.type == "static-library") fs::remove(artifact, ignored);
    // Likewise for a link that is interrupted: no record until it has succeeded.
    command_record_remove(artifact);
    linked = execute(argv, where, "", artifact);
    if (linked.first == 0) {
        command_record(artifact, argv);
        const object_index::stamp at = object_index::stamp_of(AT_FDCWD, artifact.c_str());
        if (at.present()) {
            index.link_set({artifact.native(), at, linked.second.command, std::move(inputs)});
            index.write(where.objects_directory);
        }
    }
    return linked;
}

}  // namespace ze::pm
