#include "ze/pm/process_runner.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include "core/io/descriptor.hpp"
#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "ze/pm/workspace/command_namespaces.hpp"
#include "ze/pm/workspace/command_sandboxes.hpp"
#include "ze/pm/workspace/descendant_reaper.hpp"

namespace ze::pm {
namespace {

namespace fs = std::filesystem;

std::string env_or_empty(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

// Absolute against the working directory and lexically normal, without failing;
// trailing "/" removed while the text is longer than one character.
std::string normal_text(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

bool inside(const std::string& candidate, const std::vector<fs::path>& directories) {
    for (const auto& directory : directories) {
        if (directory.empty()) continue;
        const std::string text = normal_text(directory);
        if (candidate == text) return true;
        if (candidate.size() > text.size() && candidate.compare(0, text.size(), text) == 0 &&
            candidate[text.size()] == '/') {
            return true;
        }
    }
    return false;
}

// Appends "option path path" for each entry worth binding: existing, not "/", once.
void add_binds(std::vector<std::string>& words, const char* option, const std::vector<fs::path>& entries) {
    std::vector<std::string> emitted;
    for (const auto& entry : entries) {
        if (entry.empty()) continue;
        const std::string text = normal_text(entry);
        if (text == "/") continue;
        std::error_code error;
        if (!fs::exists(text, error)) continue;
        bool seen = false;
        for (const auto& earlier : emitted) seen = seen || earlier == text;
        if (seen) continue;
        emitted.push_back(text);
        words.insert(words.end(), {option, text, text});
    }
}

std::string probe_bubblewrap() {
    const auto bwrap = core::process::which("bwrap");
    if (!bwrap) return "bubblewrap (bwrap) is not installed";
    // Asked only whether namespaces can be made: nothing of ours (an environment too large
    // to pass, our standard input, descriptors we inherited) may make it fail otherwise.
    core::process::options how;
    how.environment = std::vector<std::string>{};
    how.input_from_null = true;
    how.standard_descriptors_only = true;
    const auto result = core::process::run_captured(
        bwrap->string(), {"bwrap", "--unshare-user", "--unshare-net", "--ro-bind", "/", "/", "true"}, how);
    if (result.status == 0) return {};
    std::string message = result.err;
    while (!message.empty() && message.back() == '\n') message.pop_back();
    return "bubblewrap cannot create a namespace here: " + message;
}

void warn_unconfined_once(const std::string& reason) {
    static const bool warned = [&] {
        core::log::journal::emit_if(core::log::journal_level::warn, "Manifests and build steps run unconfined: {}",
                                    reason);
        return true;
    }();
    (void)warned;
}

// The inherited environment, less pelk's secrets, with the entries set over it, as
// `env NAME=value...` makes it.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto set_later = [&entries](std::string_view name, std::size_t from) {
        for (std::size_t i = from; i < entries.size(); ++i) {
            if (entries[i].first == name) return true;
        }
        return false;
    };
    std::vector<std::string> result;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (!process_runner::withheld(text) && !set_later(text.substr(0, text.find('=')), 0)) {
            result.emplace_back(text);
        }
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!set_later(entries[i].first, i + 1)) result.push_back(entries[i].first + "=" + entries[i].second);
    }
    return result;
}

// Whether the environment holds a secret of pelk's: then the command's is made anew.
bool secrets_here() {
    for (const std::string_view name : process_runner::withheld_variables()) {
        if (std::getenv(std::string(name).c_str()) != nullptr) return true;
    }
    return false;
}

process_result failure(int status, std::string message) {
    process_result result;
    result.status = status;
    result.err = std::move(message);
    return result;
}

}  // namespace

confinement::mode_value confinement::mode() {
    const std::string value = env_or_empty("PELK_CONFINEMENT");
    if (value == "off" || value == "0" || value == "no") return off;
    if (value == "required") return required;
    return automatic;
}

std::vector<fs::path> confinement::extra_directories() {
    std::vector<fs::path> directories;
    const std::string value = env_or_empty("PELK_CONFINEMENT_READABLE");
    std::size_t start = 0;
    while (start <= value.size()) {
        std::size_t colon = value.find(':', start);
        if (colon == std::string::npos) colon = value.size();
        if (colon > start) directories.emplace_back(value.substr(start, colon - start));
        start = colon + 1;
    }
    return directories;
}

std::vector<fs::path> confinement::system_directories() {
    std::vector<fs::path> directories{"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/etc", "/opt"};
    for (auto& extra : extra_directories()) directories.push_back(std::move(extra));
    return directories;
}

bool confinement::sees(const fs::path& path) const {
    const std::string candidate = normal_text(path);
    if (inside(candidate, system_directories()) || inside(candidate, readable) || inside(candidate, writable)) {
        return true;
    }
    for (const auto& each : bound) {
        if (inside(candidate, {each.path})) return true;
    }
    return false;
}

void confinement::bind(const fs::path& path, int directory, bool can_write) {
    // Above 10: never the number a shared sandbox's starter gets its own descriptors
    // under, nor a standard stream.
    auto copy = std::make_shared<const core::io::descriptor>(::fcntl(directory, F_DUPFD_CLOEXEC, 10));
    if (!copy->valid()) {
        throw std::system_error(errno, std::generic_category(), "cannot bind " + path.string());
    }
    bound.push_back({path, std::move(copy), can_write});
}

std::vector<int> confinement::bound_descriptors() const {
    std::vector<int> numbers;
    for (const auto& each : bound) numbers.push_back(each.directory->get());
    return numbers;
}

std::vector<std::string> confinement::prefix() const {
    // No capability: uid 0 keeps none, as no other user has one.
    std::vector<std::string> words{"bwrap",         "--unshare-user", "--unshare-net",     "--unshare-ipc",
                                   "--unshare-pid", "--unshare-uts",  "--die-with-parent", "--new-session",
                                   "--cap-drop",    "ALL"};
    const auto extras = extra_directories();
    for (const auto& directory : system_directories()) {
        bool is_extra = false;
        for (const auto& extra : extras) is_extra = is_extra || extra == directory;
        if (is_extra) continue;
        words.insert(words.end(), {"--ro-bind-try", directory.string(), directory.string()});
    }
    words.insert(words.end(), {"--proc", "/proc"});
    // The kernel's settings and triggers, which uid 0 may write without any capability.
    for (const char* kernel : {"/proc/sys", "/proc/sysrq-trigger", "/proc/irq", "/proc/bus"}) {
        words.insert(words.end(), {"--ro-bind-try", kernel, kernel});
    }
    words.insert(words.end(), {"--dev", "/dev", "--tmpfs", "/tmp"});
    for (const auto& extra : extras) words.insert(words.end(), {"--ro-bind-try", extra.string(), extra.string()});
    add_binds(words, "--ro-bind", readable);
    add_binds(words, "--bind", writable);
    for (const auto& each : bound) {
        words.insert(words.end(), {each.writable ? "--bind-fd" : "--ro-bind-fd", std::to_string(each.directory->get()),
                                   normal_text(each.path)});
    }
    words.emplace_back("--");
    return words;
}

std::vector<std::string> process_runner::effective_argv(const std::vector<std::string>& argv,
                                                        const process_options& options) {
    if (options.working_directory.empty() && options.environment.empty() && !options.clear_environment) return argv;
    std::vector<std::string> words{"env"};
    if (options.clear_environment) words.emplace_back("-i");
    if (!options.working_directory.empty()) words.insert(words.end(), {"-C", options.working_directory.string()});
    for (const auto& [name, value] : options.environment) words.push_back(name + "=" + value);
    words.insert(words.end(), argv.begin(), argv.end());
    return words;
}

void process_runner::append_quoted(std::string& out, std::string_view word) {
    static const std::array<bool, 256> safe = [] {
        std::array<bool, 256> set{};
        for (const unsigned char c :
             std::string_view("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_@%+=:,./-")) {
            set[c] = true;
        }
        return set;
    }();
    bool plain = !word.empty();
    for (const unsigned char c : word) plain = plain && safe[c];
    if (plain) {
        out += word;
        return;
    }
    out += '\'';
    for (const char c : word) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    out += '\'';
}

std::string process_runner::quote(std::string_view word) {
    std::string quoted;
    append_quoted(quoted, word);
    return quoted;
}

std::string process_runner::join(const std::vector<std::string>& argv) {
    // Joined for every object of every build to compare with its record: one allocation.
    std::size_t size = argv.size();
    for (const auto& word : argv) size += word.size() + 2;
    std::string text;
    text.reserve(size);
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (i > 0) text += ' ';
        append_quoted(text, argv[i]);
    }
    return text;
}

process_runner::handler_type& process_runner::handler() {
    static handler_type hook;
    return hook;
}

const std::vector<std::string_view>& process_runner::withheld_variables() {
    static const std::vector<std::string_view> names{"PELK_TOKEN"};
    return names;
}

bool process_runner::withheld(std::string_view entry) {
    for (const std::string_view name : withheld_variables()) {
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name && entry[name.size()] == '=') {
            return true;
        }
    }
    return false;
}

const std::string& process_runner::confinement_unavailable_reason() {
    static const std::string reason = probe_bubblewrap();
    return reason;
}

process_result process_runner::run(const std::vector<std::string>& argv, const process_options& options) {
    if (argv.empty()) return failure(127, "pelk: empty command");
    if (const auto& hook = handler()) return hook(argv, options);

    const confinement::mode_value mode = options.confinement ? confinement::mode() : confinement::off;
    const bool confined = mode != confinement::off && confinement_unavailable_reason().empty();
    // A captured command outside the sandbox gets its directory and environment from the
    // runner itself rather than through `env`, a program more to start for every compile;
    // one that sets PATH still goes through `env`, which looks the command up in it.
    // (PATH passed on as it is here finds the same command: no `env` for that.)
    const char* own_path = std::getenv("PATH");
    bool sets_path = false;
    for (const auto& entry : options.environment) {
        sets_path = sets_path || (entry.first == "PATH" && (own_path == nullptr || entry.second != own_path));
    }
    const bool direct = !confined && !options.inherit_output && !sets_path;
    std::vector<std::string> command = direct ? argv : effective_argv(argv, options);
    // Set in the child before its program: in a bubblewrap of its own, a session keyring
    // of its own (the shared sandboxes' starter gives each command one); and the reaper
    // of what the command leaves.
    bool own_sandbox = false;
    if (mode != confinement::off) {
        const std::string& reason = confinement_unavailable_reason();
        if (!reason.empty()) {
            if (mode == confinement::required) {
                return failure(126, "pelk: PELK_CONFINEMENT=required, but " + reason);
            }
            warn_unconfined_once(reason);
        } else {
            if (const auto program = core::process::which(argv.front());
                program && !options.confinement->sees(*program)) {
                return failure(126, "pelk: " + program->string() +
                                        " is outside what a confined command can see. Add its directory to "
                                        "PELK_CONFINEMENT_READABLE, or set PELK_CONFINEMENT=off\n");
            }
            std::vector<std::string> confined = options.confinement->prefix();
            if (options.sandboxes != nullptr && !options.inherit_output && options.wall_clock_limit_ms <= 0) {
                if (auto shared = options.sandboxes->run(confined, command)) return std::move(*shared);
            }
            confined.insert(confined.end(), command.begin(), command.end());
            command = std::move(confined);
            own_sandbox = true;
        }
    }

    const auto program = core::process::which(command.front());
    if (!program) return failure(127, "pelk: '" + command.front() + "' was not found");

    // Where the reaper of what the command leaves says what it ended. A limit is kept by
    // the reaper too: no signal or alarm of the command's reaches its clock.
    const bool reaped = options.leftovers_end || options.wall_clock_limit_ms > 0;
    core::io::descriptor report_from, report_to;
    if (reaped) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("cannot create pipe");
        report_from = core::io::descriptor(ends[0]);
        report_to = core::io::descriptor(ends[1]);
    }
    core::process::options how;
    how.transaction = options.transaction;
    how.interrupted_while_running = options.interrupted_while_running;
    how.leftovers_end = reaped;
    // The reaper ends what the command started once pelk is gone, however it went.
    how.ends_itself_with_us = reaped;
    if (own_sandbox || reaped) {
        std::vector<int> bound;
        if (own_sandbox) bound = options.confinement->bound_descriptors();
        how.child_setup = [own_sandbox, reaped, limit = options.wall_clock_limit_ms, bound, report = report_to.get()] {
            if (own_sandbox) {
                // Bubblewrap binds them, then closes them: the command never holds one.
                for (const int fd : bound) {
                    if (::fcntl(fd, F_SETFD, 0) != 0) {
                        throw std::system_error(errno, std::generic_category(), "cannot pass a bound directory");
                    }
                }
                if (const int error = command_namespaces::own_session_keyring(); error != 0) {
                    throw std::system_error(error, std::generic_category(), "cannot have a session keyring of its own");
                }
            }
            if (reaped) descendant_reaper::split_in_child(report, limit);
        };
    }
    // No command inherits pelk's secrets: where the environment holds one, the child's
    // is written out without it.
    const bool withhold = secrets_here();
    // What runs confined gets nothing of ours beyond its standard streams.
    how.standard_descriptors_only = options.confinement.has_value();
    // What the reaper ended, told in the result.
    const auto with_leftovers = [&report_from](process_result result) {
        if (!report_from.valid()) return result;
        const descendant_reaper::report ended = descendant_reaper::read(report_from.get());
        result.leftovers_ended = ended.ended;
        if (ended.ended > 0) result.leftover_first = ended.first.data();
        return result;
    };
    if (options.inherit_output) {
        // A command that writes to the terminal runs in its foreground: Ctrl-C is the
        // command's to handle, and we wait for its end and report its own status.
        how.foreground = true;
        if (withhold) how.environment = environment_with({});
        return with_leftovers({core::process::run_io(program->string(), std::move(command), {}, {}, {}, how), {}, {}});
    }
    // Its output is captured, so it's no command for the terminal: it reads nothing of ours.
    how.input_from_null = true;
    if (direct) {
        how.working_directory = options.working_directory;
        if (options.clear_environment) {
            how.environment.emplace();
            for (const auto& [name, value] : options.environment) how.environment->push_back(name + "=" + value);
        } else if (!options.environment.empty() || withhold) {
            how.environment = environment_with(options.environment);
        }
    } else if (withhold) {
        how.environment = environment_with({});
    }
    auto captured = core::process::run_captured(program->string(), std::move(command), how);
    return with_leftovers({captured.status, std::move(captured.out), std::move(captured.err)});
}

}  // namespace ze::pm
