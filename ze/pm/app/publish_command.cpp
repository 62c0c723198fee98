// `pelk publish`: the publish stage, with its pre_ and post_ hooks, around the publisher.
#include "core/log/journal.hpp"
#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/application_view.hpp"
#include "ze/pm/index/publisher.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/project_manager.hpp"

namespace ze::pm::handlers {

// Exceptions from the flag check and from reading the options pass to the caller; those thrown
// once the session opens are logged and become status 1.
int publish(context& ctx) {
    publisher::options options;
    options.index = ctx.get<std::string>("index");
    options.repository = ctx.get<std::string>("repository");
    options.revision = ctx.get<std::string>("revision");
    options.package = ctx.get<std::string>("package");
    const bool make_private = ctx.get<bool>("private");
    const bool make_public = ctx.get<bool>("public");
    if (make_private && make_public) throw runtime_exception("publish: --private and --public contradict each other");
    // is_private is assigned when one of the two flags is given: --private makes it true, --public
    // makes it false. With neither, the field keeps the value publisher::options starts with.
    if (make_private || make_public) options.is_private = make_private;
    const bool pack_first = ctx.get<bool>("pack");
    const auto directory = application_view::project_directory(ctx);
    const auto build = application_view::build_options(ctx);
    try {
        project_manager::session session(directory, build);
        const status published = session.staged("publish", [&]() -> status {
            if (pack_first) {
                // The packages the index takes: one of each format, left where the publisher finds them.
                for (const char* manager : {"deb", "rpm", "pacman"}) {
                    // A fresh copy for each format, so the three packs differ in package_manager
                    // alone and `build` stays as the command line gave it.
                    ze::pm::build_options packing = build;
                    packing.package_manager = manager;
                    // Returning here skips the remaining formats and the publisher, so nothing is
                    // published from an incomplete set.
                    if (project_manager::pack(directory, packing).status != 0) return 1;
                }
            }
            publisher::publish(directory, options);
            return 0;
        });
        return published == 0 ? 0 : 1;
    } catch (const std::exception& error) {
        failure_log(error);
        return 1;
    }
}

}  // namespace ze::pm::handlers
