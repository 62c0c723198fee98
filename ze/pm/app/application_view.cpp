#include "ze/pm/application_view.hpp"

#include <unistd.h>

#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

#include "console/ansi/style_builder.hpp"
#include "console/cli/render_help.hpp"
#include "console/repl/text.hpp"
#include "core/log/journal.hpp"
#include "ze/pm/journal/console_journal_serializer.hpp"
#include "ze/pm/journal/journal_context.hpp"
#include "ze/pm/journal/json_journal_serializer.hpp"
#include "ze/pm/journal/terminal_rows.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/shell/shell.hpp"
#include "ze/pm/workspace/installation.hpp"

namespace ze::pm {

namespace cli = ze::console::cli;
namespace ansi = ze::console::ansi;

namespace {

// With the JSON journal, a failure that ends a command is one more journal line, written
// as every other failure is, rather than a line of text among the JSON ones.
void failures_journaled(cli::group& group) {
    for (const auto& command : group.commands) {
        if (!command->action) continue;
        command->action = [action = std::move(command->action)](cli::context& ctx) {
            try {
                return action(ctx);
            } catch (const std::exception& failure) {
                failure_log(failure);
                return 1;
            }
        };
    }
    for (const auto& inner : group.groups) failures_journaled(*inner);
}

}  // namespace

const cli::command* application_view::command_named(const cli::group& group, const std::string& word) {
    for (const auto& command : group.commands) {
        if (command->name == word) return command.get();
        for (const auto& alias : command->aliases) {
            if (alias == word) return command.get();
        }
    }
    return nullptr;
}

application_view::application_view(int argc, const char* const* argv) {
    for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
    configure_from_arguments();
}

application_view::application_view(std::vector<std::string> words) : arguments(std::move(words)) {
    configure_from_arguments();
}

void application_view::configure_from_arguments() {
    // Only the first word may carry the program's own option.
    if (arguments.size() >= 2 && arguments[0] == "--log-format") {
        log_format = arguments[1];
    } else if (!arguments.empty() && arguments[0].starts_with("--log-format=")) {
        log_format = arguments[0].substr(std::string_view("--log-format=").size());
    } else {
        log_format = installation::environment("PELK_LOG_FORMAT", "plain");
    }
    log_format_strip(arguments);
    journal_configure(log_format);
    // At a terminal pelk lays out its lines itself, so that no text from outside can start
    // a row where the terminal wraps it; the JSON journal stays one object a line.
    terminal_rows::standard_streams(true, log_format != "json");
    routes_configure();
    if (log_format == "json") failures_journaled(router.root);
}

void application_view::log_format_strip(std::vector<std::string>& words) {
    if (words.empty()) return;
    if (words[0] == "--log-format") {
        words.erase(words.begin(), words.begin() + (words.size() >= 2 ? 2 : 1));
    } else if (words[0].starts_with("--log-format=")) {
        words.erase(words.begin());
    }
}

void application_view::journal_configure(const std::string& format) {
    using ze::core::log::journal;
    std::shared_ptr<ze::core::log::journal_serializer> serializer;
    if (format == "json") {
        serializer = std::make_shared<json_journal_serializer>();
    } else {
        serializer = std::make_shared<console_journal_serializer>();
    }
    journal::set_serializer(std::move(serializer));
    journal_context::reset();
    ze::core::log::journal_stream::target() = &std::cerr;
    journal::min_level().store(installation::environment("PELK_VERBOSE", "").empty() ? 1 : 2);
}

int application_view::run(const cli::io& io) {
    if (log_format != "plain" && log_format != "json") {
        throw runtime_exception("'{}' is not a log format: --log-format takes plain or json (PELK_LOG_FORMAT too).",
                                log_format);
    }
    if (arguments.empty()) {
        if (::isatty(0) == 1 && ::isatty(1) == 1) return shell();
        print_usage(*io.err);
        return 1;
    }
    const cli::group& root = router.root;
    if (arguments[0] == "help") {
        if (arguments.size() == 1) {
            print_usage(*io.out);
            return 0;
        }
        if (const cli::command* command = command_named(root, arguments[1])) {
            print_command_usage(*command, *io.out);
            return 0;
        }
        for (const auto& group : root.groups) {
            if (group->name == arguments[1]) {
                std::vector<std::string> words(arguments.begin() + 1, arguments.end());
                words.emplace_back("--help");
                return root.run(words, "pelk", io);
            }
        }
        throw runtime_exception("'{}' is not a pelk command. See 'pelk help'.", arguments[1]);
    }
    if (const cli::command* command = command_named(root, arguments[0])) {
        for (std::size_t i = 1; i < arguments.size() && arguments[i] != "--"; ++i) {
            if (arguments[i] == "-h" || arguments[i] == "--help") {
                print_command_usage(*command, *io.out);
                return 0;
            }
        }
    }
    command_line_check();
    // A completion script is read back whole, wherever it is shown.
    std::optional<terminal_rows::as_written> script;
    if (arguments[0] == "--generate-completion") script.emplace();
    return root.run(arguments, "pelk", io);
}

void application_view::print_usage(std::ostream& out) const {
    std::ostringstream help;
    cli::io to_stream{&help, &help, {}, 0};
    router.root.run({"--help"}, "pelk", to_stream);
    // Help is styled for standard output; the usage shown on standard error keeps its
    // colours only where that stream is a terminal too.
    const bool styled = ansi::detail::styling_enabled(ansi::detail::descriptor_of(out));
    out << (styled ? help.str() : ze::console::repl::detail::strip_sgr(help.str()));
}

void application_view::print_command_usage(const cli::command& command, std::ostream& out) {
    for (const auto& line : cli::detail::wrap_text("pelk " + command.name + " - " + command.description,
                                                    cli::detail::terminal_width()))
        out << line << "\n";
    out << "\n";
    out << cli::render_help(command, "pelk " + command.name, 0);
}

int application_view::shell() {
    const bool interactive = ::isatty(0) == 1 && ::isatty(1) == 1;
    // Runs in a forked child, once per command line: a fresh view over the line's words.
    auto runner = [](const std::vector<std::string>& words) -> std::int32_t {
        application_view view(words);
        const cli::io io{&std::cout, &std::cerr, {}, 0};
        if (view.arguments.empty()) {
            view.print_usage(*io.out);
            return 0;
        }
        return view.run(io);
    };
    ze::pm::shell session(router, std::move(runner), interactive);
    return session.run();
}

}  // namespace ze::pm
