// The road of one command line through the engine: queued in its session, run on a
// worker of its own, matched, bound and handed to the command-set runner, completed once.
#include <exception>
#include <stdexcept>
#include <utility>

#include "console/repl/command_args.hpp"
#include "console/repl/command_matching.hpp"
#include "console/repl/command_set.hpp"
#include "console/repl/line_parser.hpp"
#include "console/repl/repl.hpp"
#include "console/repl/strict_parser.hpp"
#include "console/repl/text.hpp"

namespace ze::console::repl {

namespace {

// Checks defined() first, so that data() is looked into only for a value that has some. The
// binding steps below use this to tell bound arguments, a map, from a rejection, which is text.
bool is_object(const value& v) { return v.defined() && std::holds_alternative<variant::map>(v.data()->base()); }

// Undefined and null both count as nothing given; an empty string, zero or false still counts as
// present.
bool defined_not_null(const value& v) {
    return v.defined() && !std::holds_alternative<variant::null>(v.data()->base());
}

// The message of whatever escaped: the standard family's, else "unknown error".
std::string message_of(const std::exception_ptr& failure) {
    // An exception_ptr can't be inspected directly, so it is thrown again here and sorted by type.
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace

// The future is taken before the line is queued, because a quick command can run to completion
// inside queue_handler, before this function returns. Errors from the command arrive through the
// future.
std::future<value> repl::exec(std::string command, value options) {
    auto wrapper = enqueue(std::move(command), std::move(options));
    wrapper->result = std::make_shared<std::promise<value>>();
    auto future = wrapper->result->get_future();
    session& s = *wrapper->session;
    s.guarded([&] {
        s.queue.push_back(wrapper);
        if (!drain_inline) queue_handler(s);
    });
    // Drained outside the guarded block above, so that the commands run without it being held by
    // this call.
    if (drain_inline) drain(s);
    return future;
}

// Only builds the wrapper; the caller puts it into the session's queue. Options that aren't a map
// are replaced by an empty one, and the line then goes to the local session.
std::shared_ptr<command_wrapper> repl::enqueue(std::string command, value options) {
    auto wrapper = std::make_shared<command_wrapper>();
    wrapper->command = std::move(command);
    if (!is_object(options)) options = value(variant(variant::map{}));
    if (options.find("sessionId").defined()) {
        session& found = get_session_by_id(detail::js::to_string(options.find("sessionId").data()));
        // The wrapper shares ownership of the session, so the session outlives any line still
        // queued or running for it.
        wrapper->session = found.shared_from_this();
    } else {
        wrapper->session = local_session;
    }
    wrapper->args = std::move(options);
    return wrapper;
}

// Starts at most one line: nothing happens while the session has a current one. complete calls
// this again after clearing it, which is what keeps a session's lines in order. It is also called
// from inside guarded blocks, so guarded has to allow nesting.
void repl::queue_handler(session& s) {
    if (drain_inline) return drain(s);
    s.guarded([&] {
        if (s.queue.empty() || s.current) return;
        auto next = s.queue.front();
        s.queue.erase(s.queue.begin());
        exec_queue_item(next);
    });
}

void repl::exec_queue_item(const std::shared_ptr<command_wrapper>& wrapper) {
    session& s = *wrapper->session;
    // Marked as current before the worker exists; otherwise a second queue_handler call could
    // start the next line beside this one.
    s.guarded([&] { s.current = wrapper; });
    if (runs_inline(*wrapper, s)) return exec_guarded(wrapper);
    workers.spawn([this, wrapper](std::stop_token token) {
        // A stop asked of the worker is passed on to the wrapper's own stop source, whose token
        // the command instances hold. The callback is registered only for as long as exec_guarded
        // runs.
        std::stop_callback forward(token, [wrapper] { wrapper->stop.request_stop(); });
        exec_guarded(wrapper);
    });
}

bool repl::runs_inline(const command_wrapper& wrapper, const session& s) const {
    // A line queued by the deferred work of a line that ran here would nest one stack
    // level deeper per pasted line.
    if (detail::deferred_nesting() > 1 || !s.mode.empty()) return false;
    std::lock_guard lock(commands_mutex);
    // Matched only to read the command's flags; exec_item parses the line again. Any '|' sends the
    // line to a worker, even one inside quotes, since the text is searched as typed.
    const auto matched = utilities::match_command(wrapper.command, commands);
    return matched.command && matched.command->quick && !matched.command->parse &&
           wrapper.command.find('|') == std::string::npos;
}

void repl::exec_guarded(const std::shared_ptr<command_wrapper>& wrapper) {
    try {
        exec_item(wrapper);
    } catch (...) {
        // The line still completes, with what went wrong as its error, so that the
        // session starts the next line and exec's caller gets an answer.
        const std::string message = message_of(std::current_exception());
        // Reporting can throw as well, and nothing may escape into the worker, so a second failure
        // is dropped.
        try {
            wrapper->session->error(message);
            emit("client_command_error", value::object_of({{"command", wrapper->command}, {"error", message}}));
            complete(wrapper, value(message), value());
        } catch (...) {
        }
    }
}

// Runs lines on the calling thread until the queue is empty or a line is left unfinished. In the
// latter case current stays set, the loop ends, and complete calls drain again once that line is
// done.
void repl::drain(session& s) {
    for (;;) {
        std::shared_ptr<command_wrapper> wrapper;
        // Taking the line and marking it current happen in one guarded step, so that no other
        // drain finds the session idle in between.
        s.guarded([&] {
            if (s.queue.empty() || s.current) return;
            wrapper = s.queue.front();
            s.queue.erase(s.queue.begin());
            s.current = wrapper;
        });
        if (!wrapper) return;
        try {
            exec_item(wrapper);
        } catch (...) {
            const std::string message = message_of(std::current_exception());
            s.error(message);
            complete(wrapper, value(message), value());
        }
    }
}

value repl::complete(const std::shared_ptr<command_wrapper>& wrapper, value error, value data) {
    session& s = *wrapper->session;
    // exec_item cancelled the prompt on this line's behalf, so it is put back here.
    if (wrapper->cancelled_prompt) show_prompt(s);
    // A synchronous line hands its outcome straight back to the caller: the error if there is one,
    // else the data. With the "fatal" option the error is thrown instead. Neither the promise nor
    // the queue is touched.
    if (wrapper->synchronous) {
        s.guarded([&] {
            if (s.current == wrapper) s.current.reset();
        });
        if (detail::js::truthy(error.data())) {
            if (detail::js::truthy(wrapper->options.find("fatal").data()))
                throw std::runtime_error(detail::js::to_string(error.data()));
            return error;
        }
        return data;
    }
    // The first completion wins. A command that calls back and then throws gets here twice, and
    // setting the promise a second time would throw.
    if (wrapper->completed.exchange(true)) return {};
    // Cleared before anyone is told and before the next line is sought, since queue_handler and
    // drain both refuse to start while current is set.
    s.guarded([&] {
        if (s.current == wrapper) s.current.reset();
    });
    // on_done takes the place of the promise: when it is set, the future is not fulfilled here.
    if (wrapper->on_done) {
        wrapper->on_done(error, data);
    } else if (wrapper->result) {
        if (detail::js::truthy(error.data())) {
            // Data given along with an error supplies the message: error "failed" with data "no
            // such file" throws "no such file", and with null data it throws "failed".
            const std::string message = defined_not_null(data) ? detail::js::to_string(data.data())
                                                               : detail::js::to_string(error.data());
            wrapper->result->set_exception(std::make_exception_ptr(std::runtime_error(message)));
        } else {
            wrapper->result->set_value(data);
        }
    }
    if (drain_inline) drain(s);
    else queue_handler(s);
    return {};
}

void repl::show_help(command_wrapper& wrapper, const std::string& message, const command_builder* definition) {
    // Without a definition the help is that of the line's matched command; a pipe stage passes its
    // own, because matched is always the first command.
    const command_builder* shown = definition != nullptr ? definition : wrapper.matched.get();
    const std::string help = shown != nullptr ? shown->help_information(wrapper.session->columns()) : std::string();
    if (!message.empty()) {
        wrapper.session->error(message);
        wrapper.session->error(help);
    } else {
        wrapper.session->log(help);
    }
}

// A line whose words don't fit its command is announced, so that a host that keeps an
// exit status can count it as failed.
void repl::rejected(command_wrapper& wrapper, const value& rejection) {
    // Sends the event only; the caller still has to complete the line.
    emit("client_command_rejected", value::object_of({{"command", wrapper.command}, {"rejection", rejection}}));
}

value repl::exec_item(const std::shared_ptr<command_wrapper>& wrapper) {
    session& s = *wrapper->session;
    // Kept because the command is overwritten below, with the mode's name and then with the parsed
    // command. The typed text is needed again for the history, for "exit" and as a mode's input.
    const std::string raw = wrapper->command;
    std::string mode;
    s.guarded([&] {
        mode = s.mode;
        // Inside a mode each line is matched as the mode's own command, whatever was typed.
        if (!mode.empty()) wrapper->command = mode;
        if (s.ui.attached != nullptr && s.ui.active && !s.ui.paused) {
            wrapper->cancelled_prompt = true;
            s.ui.cancel();
        }
    });

    // History.
    const std::string recorded =
        !wrapper->history_line.empty() ? wrapper->history_line : (!mode.empty() ? raw : wrapper->command);
    if (wrapper->recorded && !recorded.empty()) {
        std::lock_guard lock(s.history.mutex);
        s.history.record(recorded);
    }

    // Copied under the lock, so that parsing and running go on without holding commands_mutex.
    utilities::command_list registered;
    {
        std::lock_guard lock(commands_mutex);
        registered = commands;
    }
    const auto parsed = utilities::parse_command(wrapper->command, registered);
    wrapper->command = parsed.command;
    auto done = [this, wrapper](value error, value data) { return complete(wrapper, std::move(error), std::move(data)); };

    if (!parsed.match) {
        // An unknown command completes with data and no error, so exec's future yields "Invalid
        // command." rather than throwing.
        s.error(render_command_help(wrapper->command, s));
        return done(value(), value("Invalid command."));
    }
    const auto& definition = parsed.match;
    wrapper->matched = definition;
    wrapper->action = definition->action;
    wrapper->validate = definition->validate;
    action_function mode_entry = definition->init;
    if (!mode_entry) {
        // Without an init function, entering the mode just calls back with nothing, so that the
        // line still completes.
        mode_entry = [](command_instance&, value&, action_callback callback) -> value {
            callback();
            return {};
        };
    }
    const std::string mode_prompt =
        definition->delimiter ? *definition->delimiter : text::lower(wrapper->command) + ":";

    // Gives a map when the words fit the command and a text when they don't, so each caller must
    // test the result with is_object. A non-null words receives the split words even when binding
    // then fails.
    auto bind = [&](const std::string& argument_text, const command_builder& builder, const value* extra,
                    bool normalize, std::vector<std::string>* words) -> value {
        if (strict) {
            const auto split = strict::split(argument_text);
            if (words != nullptr) *words = split.words;
            if (!split.error.empty())
                return value("\n  The command line cannot be read: " + split.error + ". Showing Help:");
            return read_words(split.words, builder, extra);
        }
        if (words != nullptr) *words = line_parser::tokenize(argument_text);
        return utilities::build_command_args(argument_text, builder, extra, normalize);
    };

    // Until the bound arguments replace them, args holds the options given to exec; they are bound
    // along with the typed words.
    const value passed = wrapper->args;
    value bound = bind(parsed.match_args, *definition, &passed, normalize_pairs, &wrapper->words);
    if (!is_object(bound)) {
        show_help(*wrapper, detail::js::to_string(bound.data()), definition.get());
        rejected(*wrapper, bound);
        return done(value(), bound);
    }
    wrapper->args = std::move(bound);

    // Every pipe stage is matched and bound before anything runs, so a mistake in the last one
    // keeps the first command from running.
    std::vector<std::pair<std::shared_ptr<command_builder>, value>> later;
    for (const auto& part : parsed.pipes) {
        const auto matched = utilities::match_command(part, registered);
        if (!matched.command) {
            s.error(render_command_help(part, s));
            return done(value(), value());
        }
        value stage_args = bind(matched.args, *matched.command, nullptr, true, nullptr);
        if (!is_object(stage_args)) {
            show_help(*wrapper, detail::js::to_string(stage_args.data()), matched.command.get());
            rejected(*wrapper, stage_args);
            return done(value(), value());
        }
        later.emplace_back(matched.command, std::move(stage_args));
    }

    if (detail::js::truthy(wrapper->args.find("options").find("help").data())) {
        if (definition->help) {
            auto handler = definition->help;
            auto keep = s.shared_from_this();
            // The command's own help handler stands in for the action. An error it reports is
            // logged and not passed on, so asking for help doesn't make the line fail.
            wrapper->action = [handler, keep](command_instance&, value& args, action_callback callback) -> value {
                handler(args, action_callback([keep, callback](value error, value) {
                            if (error.defined() && !std::holds_alternative<variant::null>(error.data()->base()))
                                keep->log_values(value::array_of({error}));
                            callback();
                        }));
                return {};
            };
            wrapper->validate = nullptr;
        } else {
            show_help(*wrapper, "", definition.get());
            return done(value(), value());
        }
    }

    // The line that enters the mode runs mode_entry, not the command's action; the action gets the
    // lines typed afterwards.
    if (definition->mode && mode.empty()) {
        s.guarded([&] { s.mode = wrapper->command; });
        wrapper->action = mode_entry;
        wrapper->validate = nullptr;
        s.history.enter_mode();
        s.mode_delimiter(mode_prompt);
    } else if (!mode.empty()) {
        if (text::trim(raw) == "exit") {
            leave_mode(s);
            return done(value(), value());
        }
        // The action gets the line unsplit: "a | b" typed in a mode arrives whole, because pipes
        // were looked for in the mode's name and not in this text.
        wrapper->args = value(raw);
    }

    if (wrapper->synchronous) {
        auto instance = std::make_shared<command_instance>();
        instance->command = wrapper->command;
        instance->definition = definition.get();
        instance->args = wrapper->args;
        instance->words = wrapper->words;
        instance->session = &s;
        instance->owner = this;
        instance->wrapper = wrapper.get();
        instance->stop_token = wrapper->stop.get_token();
        wrapper->root = instance;
        // Shared with the callback, which the action may keep beyond this call.
        auto pair = std::make_shared<std::pair<value, value>>();
        value error;
        value returned;
        try {
            returned = wrapper->action(*instance, instance->args, action_callback([pair](value e, value d) {
                                           pair->first = std::move(e);
                                           pair->second = std::move(d);
                                       }));
            if (detail::js::truthy(pair->first.data())) error = pair->first;
        } catch (const std::exception& e) {
            error = value(std::string(e.what()));
        }
        // A value returned by the action goes before data given to the callback. Being outside the
        // try block, the throw for a fatal error reaches the caller.
        return done(error, returned.defined() ? returned : pair->second);
    }

    for (auto& [stage_definition, stage_args] : later) {
        auto instance = std::make_shared<command_instance>();
        instance->command = stage_definition->name;
        instance->definition = stage_definition.get();
        instance->args = std::move(stage_args);
        instance->session = &s;
        instance->owner = this;
        instance->wrapper = wrapper.get();
        instance->stop_token = wrapper->stop.get_token();
        wrapper->stages.push_back(std::move(instance));
    }
    // Three stages are linked 0 to 1 and 1 to 2. The test is i + 1 < size because size - 1 would
    // wrap around when there are no stages. The links are plain pointers; wrapper->stages owns the
    // instances.
    for (std::size_t i = 0; i + 1 < wrapper->stages.size(); ++i) wrapper->stages[i]->next = wrapper->stages[i + 1].get();
    s.exec_command_set(wrapper, [this](command_wrapper& w, value error, value data) {
        complete(w.shared_from_this(), std::move(error), std::move(data));
    });
    // The outcome doesn't come back this way: the runner's callback hands it to complete.
    return {};
}

}  // namespace ze::console::repl
