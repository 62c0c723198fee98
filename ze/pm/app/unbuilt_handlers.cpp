// Commands whose subsystems this build of pelk does not have yet. Each fails with
// one line naming the command, so scripts and people learn it at once.
#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::handlers {

void not_built(const char* command) {
    throw runtime_exception("This build of pelk does not have `pelk {}` yet", command);
}

}  // namespace ze::pm::handlers
