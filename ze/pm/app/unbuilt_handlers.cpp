// Commands whose subsystems this build of pelk does not have yet. Each fails with
// one line naming the command, so scripts and people learn it at once.
#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::handlers {

void not_built(const char* command) {
    throw runtime_exception("This build of pelk does not have `pelk {}` yet", command);
}

int fetch(context&) { not_built("fetch"); }
int outdated(context&) { not_built("outdated"); }
int dependency_sync(context&) { not_built("dependency sync"); }

}  // namespace ze::pm::handlers
