/*
 * Runs the pipe stages of one command line and decides when the line is over. The first stage
 * starts here, and whatever a stage logs becomes the "stdin" argument of a run of the next one.
 * Each started run raises one counter and each completion another; when they meet, the outcome is
 * reported and the line's callback is called. Completion and cancelling both claim the set through
 * its finished flag inside the session's guarded sections, so only one of them ends it. A stream
 * buffer at the end turns written characters into logged lines.
 */
#include "console/repl/command_set.hpp"

#include <exception>
#include <utility>

#include "console/repl/repl.hpp"
#include "console/repl/session.hpp"

namespace ze::console::repl {

namespace {

// Completes the first stage: the set keeps the values and counts the run.
void complete_first(session& s, const std::weak_ptr<detail::command_set>& weak, value error, value data) {
    // Holding the set weakly means that a callback kept by an action does not keep it alive; a
    // completion that comes after the set is gone is dropped.
    auto set = weak.lock();
    if (!set) return;
    s.guarded([&] {
        set->error = std::move(error);
        set->data = std::move(data);
    });
    s.complete_set(set);
}

}  // namespace

void session::exec_command_set(const std::shared_ptr<command_wrapper>& wrapper,
                               std::function<void(command_wrapper&, value error, value data)> callback) {
    auto set = std::make_shared<detail::command_set>();
    set->wrapper = wrapper;
    set->callback = std::move(callback);

    auto first = std::make_shared<command_instance>();
    first->command = wrapper->command;
    first->definition = wrapper->matched.get();
    first->args = wrapper->args;
    first->words = wrapper->words;
    first->session = this;
    first->owner = engine;
    // A plain pointer is enough, as the wrapper owns the stages and the set holds the wrapper.
    first->next = wrapper->stages.empty() ? nullptr : wrapper->stages.front().get();
    first->wrapper = wrapper.get();
    first->stop_token = wrapper->stop.get_token();
    first->set = set;
    for (auto& stage : wrapper->stages) stage->set = set;

    bool stopped = false;
    // Installing the set and reading the stop flag form one step: a cancel that came earlier left
    // its stop request to be seen here, and a later one finds current_set.
    guarded([&] {
        wrapper->root = first;
        current_set = set;
        stopped = wrapper->stop.stop_requested();
    });
    if (stopped) return cancel_commands();

    const std::weak_ptr<detail::command_set> weak = set;
    if (wrapper->validate) {
        value verdict;
        try {
            verdict = wrapper->validate(*first, first->args);
        } catch (const std::exception& e) {
            return complete_first(*this, weak, value(std::string(e.what())), value());
        }
        const variant* v = verdict.data();
        // Only an undefined verdict or true accepts. A truthy rejection, such as a string, becomes
        // the error; a falsy one, such as false, becomes null, so the line ends without an error
        // message.
        const bool accepted = v == nullptr || (std::holds_alternative<bool>(v->base()) && std::get<bool>(v->base()));
        if (!accepted)
            return complete_first(*this, weak, detail::js::truthy(v) ? verdict : value(nullptr), value());
    }
    action_callback done([this, weak](value error, value data) {
        complete_first(*this, weak, std::move(error), std::move(data));
    });
    // A command without an action still has to report completion, or its line would never end.
    if (!wrapper->action) return done();
    try {
        (void)wrapper->action(*first, first->args, done);
    } catch (const std::exception& e) {
        done(value(std::string(e.what())));
    } catch (...) {
        done(value("unknown error"));
    }
}

void session::complete_set(const std::shared_ptr<detail::command_set>& set) {
    bool finish = false;
    guarded([&] {
        if (set->finished) return;
        // If the first stage logs once into a second, registered is 2: the first completion gives
        // 1 and returns, the second reaches 2 and finishes. Everything after this section runs
        // outside the guard.
        if (++set->completed < set->registered) return;
        set->finished = true;
        finish = true;
        if (current_set == set) current_set.reset();
    });
    if (!finish) return;
    command_wrapper& wrapper = *set->wrapper;
    if (detail::js::truthy(set->error.data())) {
        // An error that is just true carries no text, so the data serves as the message if there
        // is any: true with "no such file" prints "no such file", while the error "bad" prints
        // "bad".
        const bool boolean = std::holds_alternative<bool>(set->error.data()->base());
        const bool has_data =
            set->data.defined() && !std::holds_alternative<variant::null>(set->data.data()->base());
        const value& message = boolean && has_data ? set->data : set->error;
        error(detail::js::to_string(message.data()));
        if (engine != nullptr)
            engine->emit("client_command_error",
                         value::object_of({{"command", wrapper.command}, {"error", set->error}}));
    } else if (engine != nullptr) {
        engine->emit("client_command_executed", value::object_of({{"command", wrapper.command}}));
    }
    set->callback(wrapper, set->error, set->data);
    for (command_instance* i = wrapper.root.get(); i != nullptr; i = i->next) {
        if (i->definition != nullptr && i->definition->done) i->definition->done(*i);
    }
}

// Marking the set finished makes completions that arrive later return early. If no set is
// installed yet, only a stop is requested, which exec_command_set picks up when it installs one.
void session::cancel_commands() {
    std::shared_ptr<detail::command_set> taken;
    guarded([&] {
        if (current_set) {
            taken = std::move(current_set);
            current_set.reset();
            taken->finished = true;
        } else if (current && !current->synchronous) {
            current->stop.request_stop();
        }
    });
    if (!taken) return;
    command_wrapper& wrapper = *taken->wrapper;
    wrapper.stop.request_stop();
    for (command_instance* i = wrapper.root.get(); i != nullptr; i = i->next) {
        if (i->definition != nullptr && i->definition->cancel) i->definition->cancel(*i);
    }
    if (engine != nullptr) engine->emit("client_command_cancelled", value::object_of({{"command", wrapper.command}}));
    // A cancelled line still calls its callback, with neither error nor data.
    taken->callback(wrapper, value(), value());
}

void command_instance::log_values(value values) {
    if (next == nullptr) {
        session->log_values(std::move(values));
        return;
    }
    command_instance& n = *next;
    auto shared_set = set.lock();
    session->guarded([&] {
        // Counted before the next stage runs, so that the set cannot reach its total while this
        // run is pending.
        if (shared_set) ++shared_set->registered;
    });
    n.args["stdin"] = values;
    ze::console::repl::session* s = session;
    repl* engine = owner;
    const std::string stage_command = n.command;
    // The strong reference keeps the set alive until this run reports. A failure here is printed
    // and emitted at once, and the set's own error stays that of the first stage.
    action_callback callback([s, engine, stage_command, shared_set](value error, value) {
        if (detail::js::truthy(error.data())) {
            s->error(detail::js::to_string(error.data()));
            if (engine != nullptr)
                engine->emit("client_command_error",
                             value::object_of({{"command", stage_command}, {"error", error}}));
        }
        if (shared_set) s->complete_set(shared_set);
    });
    if (n.definition != nullptr && n.definition->validate) {
        try {
            (void)n.definition->validate(n, n.args);
        } catch (const std::exception& e) {
            // The run was already counted, so the callback must be called even though the action
            // is skipped.
            session->log(e.what());
            return callback();
        }
    }
    if (n.definition == nullptr || !n.definition->action) return callback();
    try {
        (void)n.definition->action(n, n.args, callback);
    } catch (const std::exception& e) {
        callback(value(std::string(e.what())));
    }
}

void command_instance::log(std::string text) { log_values(value::array_of({value(std::move(text))})); }

namespace detail {

// Logs a last line that had no line feed. Exceptions are swallowed, because one leaving a
// destructor would end the program.
line_log::~line_log() {
    if (!pending.empty()) {
        try {
            instance.log(std::move(pending));
        } catch (...) {
        }
    }
}

// No put area is set, so each character arrives here. Writing "ab\ncd" logs "ab" at the line feed
// and leaves "cd" pending.
line_log::int_type line_log::overflow(int_type character) {
    // Returns 0 because eof as a result would signal failure to the stream.
    if (traits_type::eq_int_type(character, traits_type::eof())) return 0;
    const char c = static_cast<char>(character & 0xFF);
    if (c == '\n') {
        std::string line;
        // The swap empties pending before the call, so a log that throws does not leave the line
        // to be logged again.
        line.swap(pending);
        instance.log(std::move(line));
    } else {
        pending += c;
    }
    return character;
}

}  // namespace detail

}  // namespace ze::console::repl
