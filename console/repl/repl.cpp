/*
 * Builds the engine with its local session, keeps the registry of commands, and ends runs and
 * sessions. The constructor registers help and exit through the same command() that callers use.
 * The exit command hands its session id to repl::exit, which closes another session or, for the
 * local one, stops the terminal and clears running; the destructor waits for that before it tears
 * anything down. commands_mutex guards the registry, run_mutex the run state and server.mutex the
 * session list; shared pointers are copied out under a lock and used after it is released.
 */
#include "console/repl/repl.hpp"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iostream>
#include <optional>
#include <random>
#include <stdexcept>

#include "console/ansi/style_builder.hpp"
#include "console/repl/command_args.hpp"
#include "console/repl/strict_parser.hpp"
#include "console/repl/text.hpp"
#include "core/text/printable.hpp"

namespace ze::console::repl {

namespace {

// Stands in for a host name that can't be read.
constexpr const char* fallback_host_label = "localhost";

// The bracketed tokens of a spec, in order; an unclosed bracket ends the scan.
std::vector<std::string> argument_tokens(std::string_view spec) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    while (i < spec.size()) {
        const char c = spec[i];
        if (c != '[' && c != '<') {
            ++i;
            continue;
        }
        // The closing bracket must be of the same kind as the opening one. "c <a> [b...]" gives
        // "<a>" and "[b...]", brackets included.
        const std::size_t close = spec.find(c == '[' ? ']' : '>', i + 1);
        if (close == std::string_view::npos) break;
        tokens.emplace_back(spec.substr(i, close - i + 1));
        i = close + 1;
    }
    return tokens;
}

std::string default_delimiter() {
    char name[256] = {};
    std::string label = fallback_host_label;
    // The buffer is zeroed and one byte longer than the length passed, so a cut-off name still
    // ends in a zero. Only the part before the first dot is kept: "box.lan" gives "local@box~$ ".
    if (::gethostname(name, 255) == 0) label = text::split(name, '.').front();
    return "local@" + label + "~$ ";
}

// Called while the engine is being built: it takes the engine's address only.
std::shared_ptr<session> make_local_session(repl* engine, const std::string& delimiter) {
    session_options options;
    options.local = true;
    options.user = "local";
    options.delimiter = delimiter;
    const auto [columns, rows] = impl::posix::terminal::size();
    options.window_columns = columns;
    options.window_rows = rows;
    // Decided for each stream on its own, since one may be redirected while the other is still a
    // terminal.
    options.colour = ansi::detail::styling_enabled(ansi::standard_output);
    options.error_colour = ansi::detail::styling_enabled(ansi::standard_error);
    // Both input and output must be terminals; a pipe on either side makes the session
    // non-interactive.
    options.interactive = ::isatty(0) == 1 && ::isatty(1) == 1;
    options.crlf = false;
    options.on_output = [](std::string_view bytes) { detail::write_all(1, bytes); };
    options.on_error = [](std::string_view bytes) { detail::write_all(2, bytes); };
    return std::make_shared<session>(std::move(options), engine);
}

// The exit code of the library's exit: a base-10 32-bit integer, else none.
std::optional<std::int32_t> exit_code_of(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
    const char* first = text.data() + i;
    const char* last = text.data() + text.size();
    // from_chars accepts a minus but no plus, so a plus is skipped by hand: " +7" gives 7.
    if (first != last && *first == '+') ++first;
    std::int32_t code = 0;
    const auto [end, error] = std::from_chars(first, last, code);
    // The number must reach the end of the text. "7x", an empty text and 2147483648, one past the
    // range, all give none.
    if (error != std::errc() || end != last) return std::nullopt;
    return code;
}

// Fractions are cut towards zero, so 2.9 gives 2 and -2.9 gives -2. A variant that holds none of
// these number types, such as a text, throws.
double number_of(const variant& v) {
    const auto& base = v.base();
    if (const auto* d = std::get_if<double>(&base)) return std::trunc(*d);
    if (const auto* i = std::get_if<std::int64_t>(&base)) return static_cast<double>(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&base)) return static_cast<double>(*u);
    if (const auto* i = std::get_if<std::int32_t>(&base)) return static_cast<double>(*i);
    throw std::bad_variant_access();
}

}  // namespace

namespace detail {

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t written = ::write(fd, data.data(), data.size());
        if (written > 0) {
            // A write may take only part of the data; the loop goes on with the rest.
            data.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Another program sharing the descriptor made it non-blocking: wait until it drains.
            pollfd ready{fd, POLLOUT, 0};
            // A signal during the wait is no failure: revents is still 0, so the loop simply tries
            // the write again.
            if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return;
            // On such a descriptor poll returns at once every time, so going on could spin without
            // end.
            if ((ready.revents & (POLLERR | POLLNVAL)) != 0) return;
        } else {
            return;
        }
    }
}

std::string guid() {
    // Each thread has its own generator, seeded on its first call, so no lock is needed here.
    thread_local std::mt19937 random([] {
        try {
            std::random_device device("default");
            return static_cast<std::mt19937::result_type>(device());
        } catch (const std::exception&) {
            // No random device (no descriptor left, say): ids need only differ, not be secret.
            return static_cast<std::mt19937::result_type>(
                std::chrono::steady_clock::now().time_since_epoch().count() ^ ::getpid());
        }
    }());
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int group = 0; group < 8; ++group) {
        // Dashes go before groups 2 to 5 of four digits each, which gives the 8-4-4-4-12 shape: 32
        // digits and 4 dashes.
        if (group >= 2 && group <= 5) out += '-';
        for (int i = 0; i < 4; ++i) out += hex[random() & 0xF];
    }
    return out;
}

void commons(repl& engine) {
    auto& help = engine.command("help [command...]");
    help.description = "Provides help for a given command.";
    help.action = [](command_instance& instance, value& args, action_callback done) -> value {
        repl& owner = *instance.owner;
        if (args.find("command").defined()) {
            // The words arrive as a list and are joined, so a command whose name has several words
            // can be found; args then carries the joined text.
            const std::string joined = text::join(args.find("command").strings(), " ");
            args["command"] = value(joined);
            const std::string key = text::lower(text::trim(joined));
            // Holds a share of the builder, so it outlives a removal on another thread and its
            // help can run without the registry's lock.
            std::shared_ptr<command_builder> found;
            {
                std::lock_guard lock(owner.commands_mutex);
                for (const auto& c : owner.commands) {
                    if (c->name == key) {
                        found = c;
                        break;
                    }
                }
            }
            // A hidden command is treated like an unknown one: the general listing is shown for
            // the typed words.
            if (!found || found->hidden) {
                instance.log(owner.render_command_help(joined, *instance.session));
                done();
            } else if (found->help) {
                command_instance* target = &instance;
                // The help callback may be called after this action has returned. The share of the
                // wrapper is kept with the raw instance pointer so that the pointer can still be
                // used then.
                auto keep = instance.wrapper->shared_from_this();
                found->help(value(joined), action_callback([target, keep, done](value first, value) {
                                const variant* v = first.data();
                                // An undefined or null result prints nothing, but the command is
                                // still completed.
                                if (v != nullptr && !std::holds_alternative<variant::null>(v->base()))
                                    target->log_values(value::array_of({first}));
                                done();
                            }));
            } else {
                instance.log(found->help_information(instance.session->columns()));
                done();
            }
            return {};
        }
        instance.log(owner.render_command_help("", *instance.session));
        done();
        return {};
    };

    auto& exit = engine.command("exit [code]");
    exit.description = "Exits application.";
    exit.add_alias("quit");
    exit.action = [](command_instance& instance, value& args, action_callback done) -> value {
        // The session id lets repl::exit tell a session of the server from the local one.
        value payload = value::object_of({{"sessionId", instance.session->id}});
        if (args.find("code").defined()) {
            const std::string text = detail::js::to_string(args.find("code").data());
            const std::optional<std::int32_t> code = exit_code_of(text);
            // As shells do: said, and the session still ends, with 2.
            if (!code) instance.session->error("exit: " + core::text::printable(text) + ": numeric argument required");
            // Set only when a code was typed; a bare "exit" leaves the engine's exit_code as it
            // was. "exit 3" passes 3 and "exit abc" passes 2.
            payload["code"] = value(variant(static_cast<double>(code.value_or(2))));
        }
        instance.owner->exit(payload);
        done();
        return {};
    };
}

}  // namespace detail

repl::repl()
    : delimiter(default_delimiter()),
      local_session(make_local_session(this, delimiter)),
      local(*local_session),
      ui(local_session->ui),
      history(local_session->history),
      server(this) {
    // Registration locks commands_mutex and adds to commands, so it has to wait until all members
    // are built.
    detail::commons(*this);
}

repl::~repl() {
    {
        std::unique_lock lock(run_mutex);
        // Destroying the engine during a run blocks here until repl::exit has cleared running.
        run_changed.wait(lock, [&] { return !running; });
    }
    // The terminal stops first so that it brings no more input; then the sessions close, and the
    // workers are joined while the members they use still exist.
    terminal.stop();
    std::vector<std::shared_ptr<session>> others;
    {
        std::lock_guard lock(server.mutex);
        // Copied so that close() runs without the server's lock held.
        others = server.sessions;
    }
    for (const auto& s : others) s->close();
    workers.join_all();
    local.guarded([&] { ui.detach(this); });
}

command_builder& repl::command(std::string_view spec, std::string_view description, command_options options) {
    // "help [command...]" is named "help"; without a bracket the whole spec, trimmed, is the name.
    const std::string name = text::trim(spec.substr(0, std::min(spec.find_first_of("[<"), spec.size())));
    auto builder = std::make_shared<command_builder>(name, *this);
    if (!description.empty()) builder->description = std::string(description);
    builder->unlisted = options.unlisted;
    builder->mode = options.mode;
    builder->catch_all = options.catch_all;
    builder->parse_expected_args(argument_tokens(spec));

    bool replaced = false;
    {
        std::lock_guard lock(commands_mutex);
        for (auto& registered : commands) {
            if (registered->name == name) {
                // Callers may still hold the reference that command() returned for the old
                // builder, so it is moved to retired, not destroyed. The new one takes over its
                // place in the order.
                retired.push_back(registered);
                registered = builder;
                replaced = true;
                break;
            }
        }
        if (!replaced) commands.push_back(builder);
    }
    if (replaced) {
        std::cerr << ansi::detail::apply_color(
                         ansi::color::yellow,
                         "Warning: command named \"" + std::string(spec) +
                             "\" was registered more than once.\nIf you intend to override a command, you "
                             "should explicitly remove the first command with command.remove().",
                         ansi::standard_error)
                  << "\n";
    }
    // "name" carries the whole spec and "command" the bare name: "exit [code]" and "exit". The
    // lock is released by now, so a listener can register or remove commands itself.
    emit("command_registered", value::object_of({{"name", std::string(spec)}, {"command", name}}));
    return *builder;
}

// The name must equal the stored one, case included; an unknown name changes nothing.
void repl::remove(std::string_view name) {
    std::lock_guard lock(commands_mutex);
    const auto it = std::find_if(commands.begin(), commands.end(), [&](const auto& c) { return c->name == name; });
    if (it == commands.end()) return;
    retired.push_back(*it);
    commands.erase(it);
}

value repl::read_words(const std::vector<std::string>& words, const command_builder& builder,
                       const value* extra) const {
    // This reader takes extra itself, whereas the strict one does not, so its result is extended
    // below.
    if (!strict) return utilities::build_command_args(words, builder, extra);
    value result = strict::parse(words, builder);
    // A rejection text stays as it is.
    if (extra != nullptr && std::holds_alternative<variant::map>(result.data()->base())) result.extend(*extra);
    return result;
}

void repl::exit(const value& payload) {
    session* chosen = &local;
    // Without a session id the local session is meant; an id that is not found throws before
    // anything has changed.
    if (payload.find("sessionId").defined())
        chosen = &get_session_by_id(detail::js::to_string(payload.find("sessionId").data()));
    // For a session of the server only that session ends; a code in the payload is ignored and the
    // engine keeps running.
    if (!chosen->local) {
        chosen->close();
        return;
    }
    if (payload.find("code").defined()) {
        // Read before the lock and before any teardown, so a code that is not a number throws with
        // the run still intact.
        const double code = number_of(*payload.find("code").data());
        std::lock_guard lock(run_mutex);
        exit_code = static_cast<std::int32_t>(code);
    }
    // Listeners are called while the terminal is still up and can already read exit_code.
    emit("repl_exit", payload);
    local.guarded([&] { ui.detach(this); });
    terminal.stop();
    local.guarded([&] { local.crlf = false; });
    {
        std::lock_guard lock(run_mutex);
        // Changed under run_mutex so that a waiter can't miss the notification between testing
        // running and going to sleep.
        running = false;
    }
    run_changed.notify_all();
}

session& repl::get_session_by_id(std::string_view id) {
    if (id.empty()) throw std::invalid_argument("repl::get_session_by_id was called with no ID passed.");
    if (local.id == id) return local;
    std::vector<std::shared_ptr<session>> sessions;
    {
        // The lock covers only the copy; ids are compared afterwards.
        std::lock_guard lock(server.mutex);
        sessions = server.sessions;
    }
    for (const auto& s : sessions) {
        if (s->id == id) return *s;
    }
    throw std::invalid_argument("No ze::console::repl::session found for id " + std::string(id) +
                                " in repl::get_session_by_id.");
}

}  // namespace ze::console::repl
