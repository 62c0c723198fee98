#pragma once
// The actions of pelk's commands, one function each, bound by the command table.
#include <functional>

#include "console/cli/context.hpp"

namespace ze::pm::handlers {

using context = ze::console::cli::context;

// Runs a command that starts processes so that SIGINT, SIGTERM or SIGHUP ends them (with
// what they started), removes what the command was writing and makes the command end
// with 128 + the signal.
int interruptible(const std::function<int()>& work);

// Project commands.
int fetch(context& ctx);
int configure(context& ctx);
int build(context& ctx);
int test(context& ctx);
int run(context& ctx);
int pack(context& ctx);
int install(context& ctx);
int uninstall(context& ctx);
int publish(context& ctx);

// Index commands.
int search(context& ctx);
int login(context& ctx);
int logout(context& ctx);
int whoami(context& ctx);
int view(context& ctx);
int outdated(context& ctx);
int deprecate(context& ctx);
int yank(context& ctx);
int unpublish(context& ctx);
int access(context& ctx);
int tag_add(context& ctx);
int tag_remove(context& ctx);
int tag_list(context& ctx);
int owner(context& ctx, const char* subcommand);
int serve(context& ctx);

int dependency_sync(context& ctx);

}  // namespace ze::pm::handlers
