// `pelk serve`: runs the package index until SIGINT or SIGTERM, or with --add-account
// creates an account of the index on the index's own machine.
#include <ostream>
#include <string>

#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/index/package_index.hpp"
#include "ze/pm/index/server.hpp"
#include "ze/pm/journal/terminal_rows.hpp"

namespace ze::pm::handlers {

int serve(context& ctx) {
    const std::string database = ctx.get<std::string>("database-path");
    const std::string name = ctx.get<std::string>("add-account");
    if (name.empty()) {
        index::server::run({ctx.get<std::string>("listen"), ctx.get<std::string>("host"), database});
        return 0;
    }
    const std::string token = index::server::account_add(database, name);
    // Named as the index reads it, links followed: where the account is kept.
    *ctx.io.err << "Account " << name << " in " << index::package_index::database_root(database).string()
                << ". Its token is shown this once:\n";
    // Alone on standard output, so that a script can capture it, and unbroken at a terminal.
    const terminal_rows::as_written whole;
    *ctx.io.out << token << "\n" << std::flush;
    return 0;
}

}  // namespace ze::pm::handlers
