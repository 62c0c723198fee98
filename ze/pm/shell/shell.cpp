#include "ze/pm/shell/shell.hpp"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "console/ansi/style_builder.hpp"
#include "console/cli/render_help.hpp"
#include "console/repl/autocomplete.hpp"
#include "console/repl/mount_options.hpp"
#include "console/repl/process.hpp"
#include "console/repl/session.hpp"
#include "core/containers/arguments.hpp"
#include "core/process/child_process.hpp"
#include "core/text/printable.hpp"
#include "console/repl/text.hpp"
#include "networking/protocol/http/url_parts.hpp"
#include "ze/pm/web/repository_address.hpp"
#include "ze/pm/index/client.hpp"
#include "ze/pm/journal/terminal_rows.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/workspace/installation.hpp"

namespace ze::pm {

namespace repl = ze::console::repl;
namespace ansi = ze::console::ansi;
using repl::action_callback;
using repl::command_instance;
using repl::value;

namespace {

// A command line longer than this is refused rather than held in memory.
constexpr std::size_t longest_line = 1 << 20;
constexpr int interrupted_status = 128 + SIGINT;
// The widest the directory's name stands in the prompt, which leaves the row to the line
// typed; in a narrower window the name takes what "pelk ", a status and "> " leave of the
// row, so that the prompt never wraps and no part of the name starts a row.
constexpr std::uint64_t prompt_place_columns = 24;

std::string red(std::string_view text) { return ansi::detail::apply_color(ansi::color::red, text); }
std::string yellow(std::string_view text) { return ansi::detail::apply_color(ansi::color::yellow, text); }

std::string bold_prefix() {
    ansi::style_builder bold;
    bold.attributes = ansi::text_style::bold;
    return bold.escape_prefix();
}

std::string product_word() {
    const std::string prefix = bold_prefix();
    return prefix.empty() ? std::string("pelk") : prefix + "pelk" + std::string(ansi::reset_sequence);
}

std::filesystem::path current_directory() {
    std::error_code error;
    auto path = std::filesystem::current_path(error);
    return error ? std::filesystem::path() : path;
}

std::vector<std::string> argv_of(const value& arguments) {
    const auto argv = arguments.find("argv");
    return argv.defined() ? argv.strings() : std::vector<std::string>();
}

struct builtin_row {
    const char* spec;
    const char* description;
    const char* listing;
};

// The shell's own commands, in the order they are registered and listed.
constexpr builtin_row builtin_rows[] = {
    {"help [command...]", "List the commands, or show one command's options.", "List the commands, or one's options"},
    {"cd [directory]", "Work in another directory (default: your home).", "Work in another directory"},
    {"pwd", "The directory commands run in.", "The directory commands run in"},
    {"status", "The index, the account logged in to it, and the project of this directory.",
     "The index, the account and this project"},
    {"clear", "Clear the screen.", "Clear the screen"},
};

// The session's own `exit`, listed and explained beside the built-ins.
constexpr builtin_row exit_row = {"exit [code]", "Leave the session with the code, else the last status (also `quit`, Ctrl-D).",
                                  "Leave (also `quit`, Ctrl-D)"};

constexpr int listing_column = 23;

// "  name   text", the text wrapped to the terminal's width under its first line, as `pelk help` does.
void append_listing_row(std::string& out, const std::string& name, const std::string& text, int width) {
    ze::console::cli::detail::append_two_column_row(out, ansi::detail::apply_color(ansi::color::cyan, name), text,
                                                    listing_column, width, static_cast<int>(name.size()));
}

// The width help wraps to: the session's terminal, else what `pelk help` would use.
int help_width(const command_instance& instance) {
    const std::uint64_t columns = instance.session != nullptr ? instance.session->columns() : 0;
    return columns > 0 ? static_cast<int>(columns) : ze::console::cli::detail::terminal_width();
}

}  // namespace

shell::shell(ze::console::cli::router& router, runner_function runner, bool interactive)
    : router(router), runner(std::move(runner)), interactive(interactive) {
    // A parent that ignores SIGCHLD passes that on through exec, and then no child's
    // status could be read: every failing command would look like a success.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGCHLD, &standard, nullptr);

    repl::mount_options options;
    options.execute = [this](command_instance& instance, const std::vector<std::string>& words,
                             action_callback done) {
        if (refused_pipe(instance, done)) return;
        std::int32_t code = 1;
        try {
            code = run_command(instance, words);
        } catch (const std::exception& e) {
            instance.log(red("error: " + shown_message(e)));
        }
        finish(code, done);
    };
    options.excluded = &shell::excluded;
    options.takes_path = &shell::takes_path;
    for (const auto& command : router.root.commands) {
        if (!excluded(command->name)) repl::detail::mount_command(engine, *command, {}, options);
    }
    for (const auto& group : router.root.groups) {
        if (!excluded(group->name)) repl::detail::mount_group(engine, *group, {}, options);
    }
    builtins_configure();

    *engine.event("repl_exit") += [this](const value&) { exit_requested = true; };
    // Lines that fail before any action of the shell ran still set the status: words the
    // reader rejects (2) and errors of the engine (1).
    *engine.event("client_command_rejected") += [this](const value&) { record_status(2); };
    *engine.event("client_command_error") += [this](const value&) { record_status(1); };
    // The prompt's directory takes what a window of the new width leaves it.
    *engine.event("resize") += [this](const value&) { record_status(last_status); };
    engine.local.guarded([&] { engine.local.ui.sigint_handler = [this] { sigint(); }; });
}

void shell::sigint() {
    // Ctrl-C while a line runs stops it, but the line completes on its own: at once when
    // it had not forked yet, else after its child is reaped.
    repl::session& s = engine.local;
    std::shared_ptr<repl::command_wrapper> current;
    bool busy = false;
    s.guarded([&] {
        current = s.current;
        busy = s.current || s.current_set;
        if (busy) s.ui.sigint_count = 0;
    });
    if (current) current->stop.request_stop();
    if (!busy) s.guarded([&] { s.ui.default_sigint(); });
}

bool shell::refused_pipe(command_instance& instance, const action_callback& done) {
    if (instance.next == nullptr) return false;
    // Logged on the session: the instance would hand it to the next stage.
    instance.session->log(red("error: `|` does not pipe in this shell: a line runs one pelk command (quote a `|` "
                              "that belongs to a word)"));
    finish(2, done);
    return true;
}

repl::action_function shell::builtin(
    std::function<void(command_instance&, value& arguments, const action_callback&)> body) {
    return repl::detail::adapt_action([this, body = std::move(body)](command_instance& instance, value& arguments,
                                                                      action_callback done) {
        if (refused_pipe(instance, done)) return;
        try {
            body(instance, arguments, done);
        } catch (const std::exception& e) {
            instance.log(red("error: " + shown_message(e)));
            finish(1, done);
        }
    });
}

void shell::builtins_configure() {
    {
        std::lock_guard lock(engine.commands_mutex);
        for (auto it = engine.commands.begin(); it != engine.commands.end(); ++it) {
            if ((*it)->name == "help") {
                engine.retired.push_back(*it);
                engine.commands.erase(it);
                break;
            }
        }
    }
    // The built-ins take their words raw, as the mounted commands do: `cd 007` enters
    // "007", not "7". Those that never start a child are quick: they answer on the
    // terminal's own thread, and the prompt comes back as fast as a shell's built-in.
    auto& help_command = engine.command(builtin_rows[0].spec, builtin_rows[0].description);
    help_command.argv_mode = true;
    help_command.action = builtin([this](command_instance& instance, value& arguments, const action_callback& done) {
        help(instance, argv_of(arguments), done);
    });

    auto& cd = engine.command(builtin_rows[1].spec, builtin_rows[1].description);
    cd.argv_mode = true;
    cd.quick = true;
    cd.action = builtin([this](command_instance& instance, value& arguments, const action_callback& done) {
        change_directory(instance, argv_of(arguments), done);
    });
    cd.autocomplete = repl::detail::adapt_autocomplete(&repl::autocomplete::files);

    auto& pwd = engine.command(builtin_rows[2].spec, builtin_rows[2].description);
    pwd.argv_mode = true;
    pwd.quick = true;
    pwd.action = builtin([this](command_instance& instance, value&, const action_callback& done) {
        // As bash shows it, from the row's start: the "/" an absolute path begins with
        // reads as no line of pelk's, and the rest is set off where it takes more rows.
        const std::string directory = current_directory().string();
        if (directory.starts_with('/')) instance.log(naming(instance, "/", directory.substr(1)));
        else instance.log(naming(instance, "", directory));
        finish(0, done);
    });

    auto& status_command = engine.command(builtin_rows[3].spec, builtin_rows[3].description);
    status_command.argv_mode = true;
    status_command.action = builtin([this](command_instance& instance, value&, const action_callback& done) {
        finish(status(instance), done);
    });

    auto& clear = engine.command(builtin_rows[4].spec, builtin_rows[4].description);
    clear.argv_mode = true;
    clear.quick = true;
    clear.action = builtin([this](command_instance&, value&, const action_callback& done) {
        if (!ansi::detail::dumb_terminal()) std::cout << "\x1b[H\x1b[2J" << std::flush;
        finish(0, done);
    });

    auto& catch_all = engine.command("[words...]", {}, {.catch_all = true});
    catch_all.argv_mode = true;
    catch_all.quick = true;
    catch_all.action = builtin([this](command_instance& instance, value& arguments, const action_callback& done) {
        const auto words = argv_of(arguments);
        const std::string word = words.empty() ? std::string() : core::text::printable(words.front());
        // A command left out is named so by its aliases too (`shell` for `repl`).
        const ze::console::cli::command* named = router.root.find_command(word);
        const bool left_out = excluded(word) || (named != nullptr && excluded(named->name));
        const std::string message = left_out ? "error: `" + word + "` is not available inside the session"
                                             : "error: unknown command `" + word + "` (help lists the commands)";
        instance.log(red(message));
        finish(2, done);
    });
}

void shell::help(command_instance& instance, const std::vector<std::string>& words, const action_callback& done) {
    const int width = help_width(instance);
    if (words.size() == 1) {
        // The session's own commands are not pelk's: their help is here.
        const builtin_row* own = words.front() == "exit" || words.front() == "quit" ? &exit_row : nullptr;
        for (const auto& row : builtin_rows) {
            if (std::string_view(row.spec).substr(0, std::string_view(row.spec).find(' ')) == words.front()) own = &row;
        }
        if (own != nullptr) {
            std::string out = ansi::detail::apply_style(ansi::text_style::bold, "Usage:") + " " + own->spec + "\n\n";
            for (const auto& line : ze::console::cli::detail::wrap_text(own->description, width)) out += line + "\n";
            out.pop_back();
            instance.log(out);
            return finish(0, done);
        }
    }
    if (!words.empty()) {
        std::vector<std::string> child = words;
        child.emplace_back("--help");
        const std::int32_t code = run_command(instance, std::move(child));
        return finish(code, done);
    }
    std::string out = ansi::detail::apply_style(ansi::text_style::bold, "Session") + "\n";
    for (const auto& row : builtin_rows) append_listing_row(out, row.spec, row.listing, width);
    append_listing_row(out, exit_row.spec, exit_row.listing, width);
    out += "\n" + ansi::detail::apply_style(ansi::text_style::bold, "Commands") + "  (`help <command>` for its options)\n";
    for (const auto& command : router.root.commands) {
        if (!excluded(command->name)) append_listing_row(out, command->name, command->description, width);
    }
    for (const auto& group : router.root.groups) {
        append_listing_row(out, group->name, group->description, width);
        std::vector<std::string> names;
        for (const auto& command : group->commands) names.push_back(command->name);
        const int indent = ze::console::cli::detail::stacked(listing_column, width) ? ze::console::cli::detail::stacked_indent
                                                                                 : listing_column;
        out += std::string(static_cast<std::size_t>(indent), ' ') +
               ansi::detail::apply_color(ansi::color::bright_black, repl::text::join(names, "|")) + "\n";
    }
    out.pop_back();
    instance.log(out);
    finish(0, done);
}

void shell::change_directory(command_instance& instance, const std::vector<std::string>& words,
                             const action_callback& done) {
    std::string target = words.empty() ? std::string() : words.front();
    const std::string home = installation::environment("HOME", "");
    if (!home.empty() && (target == "~" || target.starts_with("~/"))) target = home + target.substr(1);
    if (target.empty()) target = home.empty() ? "/" : home;
    if (::chdir(target.c_str()) != 0) {
        const int error = errno;
        instance.log(red("error: " + core::text::printable(target) + ": " + ::strerror(error)));
        return finish(1, done);
    }
    finish(0, done);
}

void shell::finish(std::int32_t code, const action_callback& callback) {
    record_status(code);
    callback();
}

void shell::record_status(std::int32_t code) {
    last_status = code;
    const std::string p = prompt();
    engine.local.guarded([&] { engine.delimiter = p; });
    if (engine.local.local) engine.local.delimiter(p);
}

std::string shell::prompt() const {
    const auto directory = current_directory();
    std::string place = directory.filename().string();
    if (place.empty()) place = directory.string();
    const std::int32_t code = last_status;
    const std::string status = code != 0 ? " [" + std::to_string(code) + "]" : std::string();
    // A directory name can hold control bytes: shown, never sent to the terminal. A long
    // one is shortened in the middle, to what the window leaves it: the prompt never wraps,
    // so no part of the name starts a row.
    std::uint64_t room = prompt_place_columns;
    if (const std::uint64_t columns = engine.local.columns(); columns != 0) {
        const std::uint64_t taken = std::string_view("pelk > ").size() + status.size();
        room = std::min(room, columns > taken ? columns - taken : 0);
    }
    place = core::text::printable(place);
    // The "…" of a shortened name takes two columns where it is drawn widest.
    if (room < 2 && repl::text::width(place) > room) place.clear();
    else place = repl::text::elided(place, room);
    const bool project = !manifest_loader::manifest_path(directory).empty();
    std::string out = product_word() + " " +
                      ansi::detail::apply_color(project ? ansi::color::green : ansi::color::cyan, place);
    if (code != 0) out += " " + red(status.substr(1));
    return out + ">";
}

std::string shell::naming(const command_instance& instance, std::string_view own, std::string_view name) const {
    const std::string shown = core::text::printable(name);
    const std::uint64_t columns = instance.session != nullptr ? instance.session->columns() : 0;
    if (!interactive || columns == 0) return std::string(own) + shown;
    return rows_laid_out(std::string(own) + marked_outside(shown), columns);
}

std::int32_t shell::run_command(command_instance& instance, std::vector<std::string> words) {
    const std::string home = installation::environment("HOME", "");
    if (!home.empty()) {
        for (auto& word : words) {
            if (word == "~" || word.starts_with("~/")) word = home + word.substr(1);
        }
    }
    repl::process::flush_standard_streams();
    const auto body = [this, &words]() -> std::int32_t {
        std::int32_t code = 1;
        try {
            code = runner(words);
        } catch (const std::exception& e) {
            std::cerr << ansi::detail::apply_color(ansi::color::red, "error: " + shown_message(e), ansi::standard_error)
                      << "\n";
            code = 1;
        }
        repl::process::flush_standard_streams();
        return code;
    };

    repl::process::run_result result;
    {
        std::lock_guard child(child_mutex);
        if (instance.stop_token.stop_requested()) {
            instance.log("\n" + yellow("interrupted"));
            return interrupted_status;
        }
        const bool hand_over = instance.session != nullptr && instance.session->local &&
                               engine.terminal.reader.joinable() && !engine.terminal.suspended;
        const core::process::foreground_child quiet;
        if (hand_over) engine.terminal.suspend();
        // The child runs the command in a copy of this process: no other thread may be
        // mid-way through a lock when it is made.
        engine.workers.join_others();
        try {
            result = repl::process::run(body);
        } catch (...) {
            if (hand_over) engine.terminal.resume();
            throw;
        }
        if (hand_over) engine.terminal.resume();
    }
    if (!result.started) {
        instance.log(red("error: the command could not be started (fork)"));
        return result.status;
    }
    if (result.wait_error != 0) {
        instance.log(red("error: lost the command's status (" + std::string(::strerror(result.wait_error)) + ")"));
        return 1;
    }
    if (result.signal == SIGINT) {
        instance.log("\n" + yellow("interrupted"));
    } else if (result.signal != 0) {
        instance.log("\n" + yellow(::strsignal(result.signal)));
    }
    return result.status;
}

std::int32_t shell::status(command_instance& instance) {
    const auto directory = current_directory();
    instance.log(naming(instance, "directory ", directory.string()));
    const auto manifest = manifest_loader::manifest_path(directory);
    if (!manifest.empty()) {
        instance.log("project   " + manifest.filename().string());
    } else {
        instance.log("project   " + yellow("no package.cpp or package.json here"));
    }
    const std::string address = index::client::configured_url("");
    if (address.empty()) {
        instance.log_values(value::array_of({value("index     off")}));
        return 0;
    }
    instance.log(naming(instance, "index     ", index::client(address).shown_address()));
    return run_command(instance, {"whoami"});
}

namespace {

// The words of a line as the shell reads them (quotes, escapes); a line it can't read
// (a quote left open, a backslash at the end) as it would read once closed, so that
// what it holds is looked at all the same.
std::vector<std::string> words_as_read(std::string_view line) {
    for (const std::string_view closing : {"", "\"", "'", "\\"}) {
        try {
            std::istringstream in(std::string(line) + std::string(closing));
            return core::containers::arguments::read(in);
        } catch (const std::exception&) {
        }
    }
    return {};
}

// A word that names an address with user information, or a password however the
// address is typed; a user name alone in text that is no address ("git@host:r",
// "fmt@1.0") is none.
bool names_user_information(const std::string& word) {
    namespace http = networking::protocol::http::detail;
    const auto parts = http::parse_url(word);
    if (parts.ok && !parts.scheme.empty() && http::find_userinfo(word)) return true;
    // An address that doesn't parse (a quoted blank in its user information) all the same.
    if (word.find("://") != std::string::npos && http::find_shown_userinfo(word)) return true;
    return web::repository_address::without_credentials(word) != word;
}

}  // namespace

bool shell::kept_in_history(std::string_view line) {
    if (!line.empty() && line.front() == ' ') return false;
    if (line.find("--token") != std::string_view::npos || line.find("--password") != std::string_view::npos) return false;
    // Each word both as typed between blanks and as the shell reads it.
    std::vector<std::string> words = words_as_read(line);
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t begin = line.find_first_not_of(" \t", at);
        if (begin == std::string_view::npos) break;
        const std::size_t end = std::min(line.find_first_of(" \t", begin), line.size());
        words.emplace_back(line.substr(begin, end - begin));
        at = end;
    }
    for (const std::string& word : words) {
        if (word.starts_with("--token") || word.starts_with("--password")) return false;
        if (names_user_information(word)) return false;
        // --option=value: the value on its own.
        const std::size_t equals = word.find('=');
        if (word.starts_with("-") && equals != std::string::npos && names_user_information(word.substr(equals + 1)))
            return false;
    }
    return true;
}

std::int32_t shell::run() {
    record_status(last_status);
    if (!interactive) return run_script();

    const auto history_path = history_file();
    if (!history_path.empty()) engine.history.set_file(history_path, 1000);
    {
        std::lock_guard lock(engine.history.mutex);
        engine.history.filter = [](std::string_view line) { return kept_in_history(line); };
    }
    const std::string address = index::client::configured_url("");
    std::cout << product_word() << " — "
              << (address.empty() ? "no package index" : "index " + index::client(address).shown_address()) << "\n"
              << ansi::detail::apply_color(ansi::color::bright_black,
                                           "help lists the commands, Tab completes, Ctrl-D leaves.")
              << "\n"
              << std::flush;
    engine.show();
    {
        std::unique_lock lock(engine.run_mutex);
        engine.run_changed.wait(lock, [&] { return !engine.running; });
    }
    std::cout.flush();
    std::lock_guard lock(engine.run_mutex);
    return engine.exit_code ? *engine.exit_code : last_status.load();
}

std::int32_t shell::run_script() {
    std::size_t number = 0;
    bool end_of_input = false;
    while (!exit_requested && !end_of_input) {
        // One line up to a line feed; an overlong line is skipped, not held.
        std::string line;
        bool too_long = false;
        bool line_end = false;
        while (!line_end) {
            if (read_buffer_.empty()) {
                char chunk[65536];
                const ssize_t got = ::read(0, chunk, sizeof chunk);
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) {
                    end_of_input = true;
                    break;
                }
                read_buffer_.assign(chunk, static_cast<std::size_t>(got));
            }
            const std::size_t feed = read_buffer_.find('\n');
            const std::size_t take = feed == std::string::npos ? read_buffer_.size() : feed;
            if (!too_long) {
                if (line.size() + take > longest_line) too_long = true;
                else line.append(read_buffer_, 0, take);
            }
            read_buffer_.erase(0, feed == std::string::npos ? take : take + 1);
            line_end = feed != std::string::npos;
        }
        if (end_of_input && line.empty() && !too_long) break;
        ++number;
        if (too_long || line.find('\0') != std::string::npos) {
            std::cerr << red("error: line " + std::to_string(number) +
                             (too_long ? " is longer than 1 MiB" : " holds a NUL byte") + "; skipped")
                      << "\n";
            last_status = 2;
            continue;
        }
        const std::size_t first = line.find_first_not_of(" \t\r\n");
        if (first == std::string::npos) continue;
        line = line.substr(first, line.find_last_not_of(" \t\r\n") - first + 1);
        if (line.front() == '#') continue;
        try {
            engine.exec(line, value(repl::variant(repl::variant::map{}))).get();
        } catch (const std::exception&) {
            // The engine has printed what went wrong.
            last_status = 1;
        }
        std::cout.flush();
    }
    std::lock_guard lock(engine.run_mutex);
    return engine.exit_code ? *engine.exit_code : last_status.load();
}

std::filesystem::path shell::history_file() {
    if (const char* explicit_path = std::getenv("PELK_SHELL_HISTORY")) return explicit_path;
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        state = std::filesystem::path(home) / ".local" / "state";
    } else {
        return {};
    }
    return state / "pelk" / "shell_history";
}

bool shell::excluded(std::string_view name) { return name == "repl" || name == "serve" || name == "help"; }

bool shell::takes_path(std::string_view name) {
    return name == "directory" || name == "prefix" || name == "sysroot" || name == "root" || name == "database-path";
}

}  // namespace ze::pm
