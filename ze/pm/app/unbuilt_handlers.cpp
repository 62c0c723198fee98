// Commands whose subsystems this build of pelk does not have yet. Each fails with
// one line naming the command, so scripts and people learn it at once.
#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm::handlers {

void not_built(const char* command) {
    throw runtime_exception("This build of pelk does not have `pelk {}` yet", command);
}

int publish(context&) { not_built("publish"); }
int search(context&) { not_built("search"); }
int login(context&) { not_built("login"); }
int logout(context&) { not_built("logout"); }
int whoami(context&) { not_built("whoami"); }
int view(context&) { not_built("view"); }
int outdated(context&) { not_built("outdated"); }
int deprecate(context&) { not_built("deprecate"); }
int yank(context&) { not_built("yank"); }
int unpublish(context&) { not_built("unpublish"); }
int access(context&) { not_built("access"); }
int tag_add(context&) { not_built("tag add"); }
int tag_remove(context&) { not_built("tag remove"); }
int tag_list(context&) { not_built("tag list"); }
int owner(context&, const char* subcommand) {
    throw runtime_exception("This build of pelk does not have `pelk owner {}` yet", subcommand);
}

}  // namespace ze::pm::handlers
