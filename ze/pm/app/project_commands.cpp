// The project commands that open a session and run one stage through it.
#include <string.h>

#include "core/log/journal.hpp"
#include "core/process/interruption.hpp"
#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/application_view.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project_manager.hpp"

namespace ze::pm::handlers {

namespace fs = std::filesystem;

namespace {

// Opens a session and runs the work on it; a standard exception inside becomes one
// journal error and the status 1.
template <class Work>
status guarded_session(const fs::path& directory, const ze::pm::build_options& options, Work work) {
    try {
        project_manager::session session(directory, options);
        return work(session);
    } catch (const std::exception& error) {
        failure_log(error);
        return 1;
    }
}

}  // namespace

namespace {

std::string interrupted_by(int signal) {
    const char* name = ::sigabbrev_np(signal);
    return std::string("Interrupted by SIG") + (name != nullptr ? name : "?");
}

}  // namespace

int interruptible(const std::function<int()>& work) {
    using core::process::interruption;
    using core::log::journal;
    int result = 1;
    // Said the same way when the work does not end in time to say it here.
    interruption::last_words(
        [](int signal) { return journal::rendered(core::log::journal_level::error, interrupted_by(signal)); });
    {
        const interruption::scope scope;
        try {
            result = work();
        } catch (const core::process::interrupted&) {
        }
    }
    // Whatever was caught until the scope's end, which ended what the children left. The
    // steps the signal cut short are not failures of theirs: one line says why we stop.
    if (const int signal = interruption::caught()) {
        journal::error("{}", interrupted_by(signal));
        return 128 + signal;
    }
    return result;
}

// `fetch` and `dependency sync`: the fetch stage, which pins what the manifests declare.
int fetch(context& ctx) {
    auto options = application_view::build_options(ctx);
    options.index = ctx.get<std::string>("index");
    auto directory = application_view::project_directory(ctx);
    return guarded_session(directory, options, [&](project_manager::session& s) {
        return s.staged("fetch", [&] { project_manager::fetch_rounds(directory, options); });
    });
}

int dependency_sync(context& ctx) {
    ze::pm::build_options options;
    options.index = ctx.get<std::string>("index");
    auto directory = application_view::project_directory(ctx);
    return guarded_session(directory, options, [&](project_manager::session& s) {
        return s.staged("fetch", [&] { project_manager::fetch_rounds(directory, options); });
    });
}

int configure(context& ctx) {
    auto options = application_view::build_options(ctx);
    // Toolchains and dependencies are resolved again; a manifest only when its key
    // changed, or when -r asks for everything again.
    options.manifests_kept = !options.reconfigure;
    options.reconfigure = true;
    auto directory = application_view::project_directory(ctx);
    // The configure and build stages run their own hooks around their bodies.
    return guarded_session(directory, options, [](project_manager::session& s) { return project_manager::configure(s); });
}

int build(context& ctx) {
    auto options = application_view::build_options(ctx);
    auto directory = application_view::project_directory(ctx);
    status result =
        guarded_session(directory, options, [](project_manager::session& s) { return project_manager::build_project(s); });
    return result == 0 ? 0 : 1;
}

int test(context& ctx) {
    auto options = application_view::build_options(ctx);
    auto directory = application_view::project_directory(ctx);
    return guarded_session(directory, options, [](project_manager::session& s) {
        return s.staged("test", [&s] { return project_manager::session_test(s); });
    });
}

int run(context& ctx) {
    ze::pm::build_options options;
    options.prefix = ctx.get<std::string>("prefix");
    std::vector<std::string> arguments;
    if (ctx.has("arguments")) arguments = ctx.get<std::vector<std::string>>("arguments");
    const std::string task = ctx.get<std::string>("task");
    auto directory = application_view::project_directory(ctx);
    return project_manager::run(directory, task, arguments, options);
}

int pack(context& ctx) {
    auto options = application_view::build_options(ctx);
    auto directory = application_view::project_directory(ctx);
    return project_manager::pack(directory, options).status == 0 ? 0 : 1;
}

int install(context& ctx) {
    if (const auto package = application_view::published(ctx)) {
        auto options = application_view::build_options(ctx);
        options.index = ctx.get<std::string>("index");
        return project_manager::install_published(*package, options);
    }
    auto options = application_view::build_options(ctx);
    auto directory = application_view::project_directory(ctx);
    return project_manager::install(directory, options) == 0 ? 0 : 1;
}

int uninstall(context& ctx) {
    if (const auto package = application_view::published(ctx)) {
        return project_manager::uninstall_published(*package, application_view::build_options(ctx));
    }
    auto options = application_view::build_options(ctx);
    auto directory = application_view::project_directory(ctx);
    return project_manager::uninstall(directory, options);
}

}  // namespace ze::pm::handlers
