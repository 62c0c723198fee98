/*
 * Takes one command from its words to an exit code. Construction makes the three signals and puts
 * the help flag first among the options. run() then looks for a help word, parses the words into a
 * context and calls the action between the before and after signals. Failures in parsing or in the
 * action go to on_error first and then to the error stream as one line. Each run's values live in
 * its own context, so the same command can be run again and again.
 */
#include "console/cli/command.hpp"

#include <exception>

#include "console/ansi/style_builder.hpp"
#include "console/cli/parse_arguments.hpp"
#include "console/cli/render_help.hpp"
#include "console/cli/usage_error.hpp"

namespace ze::console::cli {

command::command(std::string name)
    : name(std::move(name)),
      on_before_run(std::make_unique<core::signals::signal<const context&>>()),
      on_after_run(std::make_unique<core::signals::signal<const context&, int>>()),
      on_error(std::make_unique<core::signals::signal<const std::string&>>()) {
    add_help_option();
}

command::command(command&& other) noexcept
    : name(std::move(other.name)),
      description(std::move(other.description)),
      aliases(std::move(other.aliases)),
      arguments(std::move(other.arguments)),
      options(std::move(other.options)),
      action(std::move(other.action)),
      allow_extra(other.allow_extra),
      on_before_run(std::move(other.on_before_run)),
      on_after_run(std::move(other.on_after_run)),
      on_error(std::move(other.on_error)) {
    // The source is left empty, whatever the standard types promise for moved-from values.
    other.name.clear();
    other.description.clear();
    other.aliases.clear();
    other.arguments.clear();
    other.options.clear();
    other.action = nullptr;
    other.allow_extra = false;
}

void command::add_help_option() {
    option<bool> help("help", "h");
    help.help = "Show this message and exit.";
    help.flag = true;
    add_option(std::move(help));
}

command& command::add_argument(argument<std::string> arg) {
    arguments.push_back(std::make_unique<argument<std::string>>(std::move(arg)));
    return *this;
}

void command::print_error(std::ostream& out, std::string_view message) {
    // Coloured only when the stream it goes to is a terminal, whatever the other one is.
    out << ansi::detail::apply_color(ansi::color::red, "Error: " + std::string(message), ansi::detail::descriptor_of(out))
        << "\n";
}

int command::run(const std::vector<std::string>& words, const std::string& prog, const cli::io& io) const {
    // Help words count only before "--": the words after it belong to the command, so a
    // task can be handed its own --help.
    auto help_requested = [&words](std::string_view help_word) {
        for (const auto& word : words) {
            if (word == "--") return false;
            if (word == help_word) return true;
        }
        return false;
    };
    // The scan knows nothing of options that take a value, so "build -j --help" shows help instead
    // of reporting a missing value.
    if (help_requested("--help") || help_requested("-h")) {
        *io.out << render_help(*this, prog, io.width);
        return 0;
    }

    context ctx(io);
    try {
        detail::parse_arguments(words, options, arguments, ctx, allow_extra);
    } catch (const usage_error& e) {
        // The signals are null once a command has been moved from, hence the test before each
        // emit.
        if (on_error) on_error->emit(e.what());
        print_error(*io.err, e.what());
        return 2;
    }

    // The word scan misses a help flag inside a cluster such as -vh; the parser has set it by now.
    // A command without an action gets here only if its words parsed, so a stray argument still
    // returns 2.
    if ((ctx.has("help") && ctx.get<bool>("help")) || !action) {
        *io.out << render_help(*this, prog, io.width);
        return 0;
    }

    std::string failure;
    try {
        if (on_before_run) on_before_run->emit(ctx);
        int result = action(ctx);
        // Still inside the try: a handler that throws here replaces the action's result with 1.
        if (on_after_run) on_after_run->emit(ctx, result);
        return result;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "unknown error";
    }
    if (on_error) on_error->emit(failure);
    print_error(*io.err, failure);
    return 1;
}

}  // namespace ze::console::cli
