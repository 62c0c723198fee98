// The index commands this build has: `serve --add-account`, which creates an account of
// the index on the index's own machine. Serving itself is not built yet.
#include <ostream>
#include <string>

#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/index/server.hpp"

namespace ze::pm::handlers {

int serve(context& ctx) {
    const std::string name = ctx.get<std::string>("add-account");
    if (name.empty()) not_built("serve");
    const std::string database = ctx.get<std::string>("database-path");
    const std::string token = index::server::account_add(database, name);
    *ctx.io.err << "Account " << name << " in " << database << ". Its token is shown this once:\n";
    // Alone on standard output, so that a script can capture it.
    *ctx.io.out << token << "\n" << std::flush;
    return 0;
}

}  // namespace ze::pm::handlers
