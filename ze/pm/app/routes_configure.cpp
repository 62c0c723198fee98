// The command table of pelk: every command and group, in the order of help,
// completion and lookups, with their arguments, options and handlers.
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "console/cli/group.hpp"
#include "ze/pm/app/command_handlers.hpp"
#include "ze/pm/application_view.hpp"

namespace ze::pm {

namespace cli = ze::console::cli;

namespace {

// The default is assigned on every call, also when the caller names none: handlers such as publish
// read these options with ctx.get<std::string> and no ctx.has before it.
cli::option<std::string> text_option(std::string long_name, std::string short_name, std::string help,
                                     std::string default_value = {}) {
    cli::option<std::string> option(std::move(long_name), std::move(short_name));
    option.help = std::move(help);
    option.default_value = std::move(default_value);
    return option;
}

// `flag` marks an option given by its presence, with no value after it. Handlers read it as a
// bool, as publish does with ctx.get<bool>("pack").
cli::option<bool> flag_option(std::string long_name, std::string short_name, std::string help) {
    cli::option<bool> option(std::move(long_name), std::move(short_name));
    option.help = std::move(help);
    option.flag = true;
    return option;
}

// -j: the number is settled when the build starts, from PELK_BUILD_JOBS or the cores; the
// 0 that stands for that until then is no number one may give, so help names the real one.
class jobs_option final : public cli::option<int> {
public:
    explicit jobs_option(std::string help_text) : cli::option<int>("jobs", "j") {
        help = std::move(help_text);
        default_value = 0;
    }
    // Replaces the text shown for the default and leaves default_value at 0, so the parsed number
    // and what help says about it can differ.
    std::string default_display() const override { return "PELK_BUILD_JOBS, or one per core"; }
};

// The option is built as a jobs_option behind a pointer because default_display is virtual. Copied
// by value into a plain cli::option<int>, it would be sliced and help would lose the override.
void add_jobs_option(cli::command& command, std::string help) {
    command.options.push_back(std::make_unique<jobs_option>(std::move(help)));
}

// Leaves `required` as cli::argument constructs it. The cases that may be omitted turn it off
// themselves: optional_argument below, and the variadic arguments of `run`.
cli::argument<std::string> required_argument(std::string name, std::string help) {
    cli::argument<std::string> argument(std::move(name));
    argument.help = std::move(help);
    return argument;
}

// Starts from a required argument, then sets both the default and `required`. The two belong
// together: the default is what a handler reads when the argument is left out.
cli::argument<std::string> optional_argument(std::string name, std::string help, std::string default_value = {}) {
    cli::argument<std::string> argument = required_argument(std::move(name), std::move(help));
    argument.default_value = std::move(default_value);
    argument.required = false;
    return argument;
}

cli::argument<std::string> package_argument(std::string help) { return required_argument("package", std::move(help)); }
cli::argument<std::string> account_argument() { return required_argument("account", "The account"); }
// For commands made with make_command that work on a project. project_command declares its own
// argument of the same name, since install and uninstall explain it differently.
cli::argument<std::string> directory_argument() {
    return optional_argument("directory", "The project directory (default: .)", ".");
}

// The action of a command that starts processes: see handlers::interruptible.
std::function<int(cli::context&)> interruptible(std::function<int(cli::context&)> handler) {
    // The handler is moved into the closure because the action outlives this call, while ctx can
    // be captured by reference: handlers::interruptible runs the inner lambda before it returns.
    // The status is the handler's own unless a signal was caught; then it is 128 plus the signal,
    // so Ctrl-C (SIGINT, 2) ends the command with 130.
    return [handler = std::move(handler)](cli::context& ctx) {
        return handlers::interruptible([&] { return handler(ctx); });
    };
}

// Stores the handler as it is given. A command that starts processes has to pass
// interruptible(...) itself, or a signal is not turned into the one journal line and the 128-based
// status. A nullptr handler gives an empty action.
cli::command make_command(std::string name, std::string description, std::function<int(cli::context&)> handler) {
    cli::command command(std::move(name));
    command.description = std::move(description);
    command.action = std::move(handler);
    return command;
}

// Common shape of the commands that work on a project: the directory, --toolchain and --sysroot,
// then --no-hooks and the build options where they apply. Callers add what is particular to them
// to the returned command before handing it to the router. An option added here must not be added
// again by a caller.
template <class Handler>
cli::command project_command(std::string name, std::string description, bool with_build_options, Handler handler,
                             std::string directory_help) {
    // `name` is copied, not moved, because it is compared again below to decide about --no-hooks.
    cli::command command(name);
    command.description = std::move(description);
    command.add_argument(optional_argument("directory", std::move(directory_help), "."));
    command.add_option(text_option("toolchain", "t", "Build with this toolchain instead of the one the target selects"));
    command.add_option(text_option("sysroot", "", "Build against this sysroot instead of the toolchain's"));
    // uninstall is left out because no pre_ or post_ task belongs to it: the stages that have them
    // are listed in the help of `run`.
    if (name != "uninstall") command.add_option(application_view::no_hooks_option());
    // fetch and uninstall pass false. For uninstall this also keeps -f free, which it declares
    // itself with another meaning.
    if (with_build_options) {
        add_jobs_option(command, "How many sources compile at once");
        command.add_option(flag_option("force", "f", "Rebuild what is up to date"));
        command.add_option(flag_option("reconfigure", "r", "Resolve the manifest, toolchain and dependencies again"));
    }
    // The wrapping happens here, so callers pass the bare handler. Wrapping it before the call as
    // well would nest one interruption scope in another.
    command.action = interruptible(handler);
    return command;
}

// One handler serves all the owner subcommands and tells them apart by name, so the string given
// here is both what the user types and what handlers::owner receives. Renaming a subcommand means
// changing the handler too. With an account, the order is account first, then package.
cli::command owner_command(std::string name, std::string description, bool with_account) {
    cli::command command(name);
    command.description = std::move(description);
    if (with_account) command.add_argument(account_argument());
    command.add_argument(package_argument("The package's name"));
    command.add_option(application_view::index_option());
    // The closure owns the string, so the pointer from c_str() stays valid for the whole call. The
    // move is possible because `command` took its own copy of the name above.
    command.action = [subcommand = std::move(name)](cli::context& ctx) {
        return handlers::owner(ctx, subcommand.c_str());
    };
    return command;
}

}  // namespace

// Shared by project_command and publish, so that the flag has one spelling and one help text
// wherever stages run hooks.
cli::option<bool> application_view::no_hooks_option() {
    return flag_option("no-hooks", "", "Do not run the pre_<stage> and post_<stage> tasks (also PELK_NO_HOOKS=1)");
}

// Declares no default of its own: the fallbacks in the help are settled after parsing, when the
// target and toolchain are known. `run` has a separate --prefix because its fallbacks leave out
// the toolchain.
cli::option<std::string> application_view::prefix_option() {
    return text_option("prefix", "p", "Install prefix (default: the target's, the toolchain's, or /usr/local)");
}

cli::option<std::string> application_view::root_option() {
    return text_option("root", "", "Install into this root instead of the toolchain's sysroot");
}

// publish does not offer this option. With --pack, its handler sets package_manager itself, once
// for each of deb, rpm and pacman.
cli::option<std::string> application_view::package_manager_option() {
    return text_option("package-manager", "",
                       "Pack and install with this package manager instead of the toolchain's: archive, pacman, rpm "
                       "or deb");
}

// A command whose handler reads ctx.get<std::string>("index") has to add this option; fetch,
// install, publish and dependency sync do so. As with the prefix, the order of fallbacks is told
// in the help and not stored as a default.
cli::option<std::string> application_view::index_option() {
    return text_option("index", "",
                       "The package index to use instead of PELK_INDEX, ~/.config/pelk/index, <prefix>/etc/pelk/index, "
                       "/etc/pelk/index or the public one; `off` for none");
}

// Each command is built in a block of its own, completed, and then moved into the router; after
// router.add the local is moved from, so arguments and options must be added before it. The using
// directive makes handlers::interruptible visible beside the wrapper of this file. Calls with a
// function taking a context still pick the wrapper, because std::function<int()> cannot be built
// from such a function.
void application_view::routes_configure() {
    using namespace handlers;
    // Text only: this function describes --log-format and --generate-completion to the user but
    // registers neither as an option.
    router.root.description =
        "A package manager for C++ using C++. Before the command, --log-format plain|json writes the journal "
        "(stderr) as text or as one JSON object per line (also PELK_LOG_FORMAT). Instead of a command, "
        "--generate-completion bash|zsh|fish prints a completion script for that shell.";
    // Const, and passed by value below, so each call gets its own copy and the text can be reused
    // for the next command.
    const std::string directory_help = "The project directory (default: .)";

    {
        auto command = project_command("fetch",
                                       "Download the dependencies a project fetches, resolve the ones the package "
                                       "index publishes, and pin them all in .pelk/lock.json",
                                       false, handlers::fetch, directory_help);
        // The fetch handler copies "index" into its build options, and project_command does not
        // declare it.
        command.add_option(index_option());
        router.add(std::move(command));
    }
    // The handler sets reconfigure to true whatever was typed, so -r means something narrower here
    // than in build. Without it manifests_kept is true, and a manifest is resolved again if its
    // key changed; with -r manifests_kept is false and the manifests are resolved again too.
    router.add(project_command(
        "configure",
        "Resolve the toolchain and dependencies again; build and install the dependencies built from source", true,
        handlers::configure, directory_help));
    router.add(project_command("build", "Build a project in a directory containing package.cpp/package.json", true,
                               handlers::build, directory_help));
    router.add(project_command("test", "Build a project, then build and run its tests projects", true, handlers::test,
                               directory_help));
    {
        // Not a project_command, because the first positional is the task and not the directory.
        // Its handler takes no build options from the command line except the prefix.
        auto command = make_command(
            "run", "Run a task the project declares, with the arguments after `--`; without a name, list the tasks",
            interruptible(handlers::run));
        command.add_argument(optional_argument(
            "task",
            "The task to run (default: list them). pre_<stage> and post_<stage> also run around fetch, configure, "
            "build, test, pack, install and publish; package_post_install, package_pre_remove and "
            "package_post_remove go into the package"));
        // Has no default, so the handler asks ctx.has before it reads the values as a vector of
        // strings. It comes last because a variadic argument takes all that remains: `pelk run
        // check -- a b` runs check with a as $1 and b as $2.
        auto arguments = required_argument("arguments", "Passed to the task as $1, $2...");
        arguments.required = false;
        arguments.variadic = true;
        command.add_argument(std::move(arguments));
        // An option here, yet under the same name as the positional of other commands, because
        // application_view::project_directory is called with the same kind of context for all of
        // them.
        command.add_option(text_option("directory", "C", "The project directory (default: .)", "."));
        command.add_option(text_option(
            "prefix", "p",
            "The prefix a package_ hook's @NAME@s are expanded for (default: the target's, or /usr/local)"));
        router.add(std::move(command));
    }
    {
        auto command = project_command("pack", "Build a project and pack it for the toolchain's package manager", true,
                                       handlers::pack, directory_help);
        command.add_option(prefix_option());
        command.add_option(package_manager_option());
        router.add(std::move(command));
    }
    {
        // The one positional is either a directory or a package of the index. The handler asks
        // application_view::published first; if that yields a package it installs the prebuilt
        // one, otherwise it treats the argument as a project to pack and install.
        auto command = project_command("install",
                                       "Pack a project, then install it with the toolchain's package manager; or "
                                       "install a package of the index from its prebuilt package",
                                       true, handlers::install,
                                       "The project directory (default: .), or a package of the index as name or "
                                       "name@constraint");
        command.add_option(prefix_option());
        command.add_option(root_option());
        command.add_option(package_manager_option());
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        // The positional is read in two ways, as for install. The build options are off because
        // removing something compiles nothing.
        auto command = project_command(
            "uninstall", "Remove what `pelk install` installed", false, handlers::uninstall,
            "The project directory (default: .), or the name of a package installed from the index");
        command.add_option(prefix_option());
        command.add_option(root_option());
        command.add_option(package_manager_option());
        // Takes the place of the build flag --force, which has the same long and short name.
        // Passing true for with_build_options above would declare both on one command.
        command.add_option(flag_option("force", "f", "Remove a package even when another one installed beside it needs it"));
        router.add(std::move(command));
    }
    {
        auto command = make_command("search", "List the packages of the index, or the ones matching a text",
                                    handlers::search);
        command.add_argument(optional_argument("text", "Part of a name or description"));
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        auto command = make_command("login", "Log in to an index and store the token `pelk publish` presents to it",
                                    handlers::login);
        command.add_option(text_option(
            "token", "",
            "A token of the account, instead of confirming the sign-in in a browser (default: PELK_TOKEN)"));
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        auto command = make_command("logout", "Forget the token stored for an index", handlers::logout);
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        // Wrapped because hooks and --pack start processes. The options are added by hand: of
        // those project_command brings, publish takes --toolchain, -j and --no-hooks, and leaves
        // out --sysroot, --force and --reconfigure.
        auto command = make_command("publish",
                                    "Publish the project's version to the index, as a commit of its repository, with "
                                    "the packages `pelk pack` made of it",
                                    interruptible(handlers::publish));
        command.add_argument(optional_argument("directory", directory_help, "."));
        command.add_option(index_option());
        command.add_option(text_option("repository", "", "The address others clone the project from (default: the origin remote)"));
        command.add_option(text_option("revision", "", "The branch, tag or commit to publish (default: HEAD)"));
        command.add_option(text_option("package", "",
                                       "The project to publish, by the name it builds, when the directory is a "
                                       "workspace"));
        command.add_option(flag_option("pack", "", "Pack the project for deb, rpm and pacman first, and send the three packages"));
        // Two flags make three cases: private, public, or no change requested. The handler throws
        // when both are given, before it opens a session.
        command.add_option(flag_option("private", "", "Make the package private: only the account logged in sees and fetches it"));
        command.add_option(flag_option("public", "", "Make a private package public again"));
        command.add_option(text_option("toolchain", "t", "With --pack, build with this toolchain instead of the one the target selects"));
        add_jobs_option(command, "With --pack, how many sources compile at once");
        command.add_option(no_hooks_option());
        router.add(std::move(command));
    }
    {
        auto command = make_command("whoami", "Show the account logged in to an index", handlers::whoami);
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        auto command = make_command("view",
                                    "Show a package of the index: its versions, tags, owner and maintainers; or one "
                                    "version, with its commit, dependencies and files",
                                    handlers::view);
        // The version is part of the same string, so the handler has to split it off; name alone
        // and name@version both arrive as one argument.
        command.add_argument(package_argument("name, or name@version"));
        command.add_option(flag_option("json", "", "Print the index's record as it is"));
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        auto command = make_command("outdated",
                                    "List the dependencies of the index that a newer version exists for, or whose "
                                    "locked version is yanked or deprecated",
                                    handlers::outdated);
        command.add_argument(directory_argument());
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        auto command = make_command("deprecate",
                                    "Tell those who fetch a package, or one version of it, what to use instead",
                                    handlers::deprecate);
        // The message below is optional because --undo has no use for one.
        command.add_argument(package_argument("name, or name@version"));
        command.add_argument(optional_argument("message", "What to use instead"));
        command.add_option(flag_option("undo", "", "Take the deprecation back"));
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        auto command = make_command(
            "yank", "Take a version back: nothing new resolves to it, and the projects that lock it keep it",
            handlers::yank);
        command.add_argument(package_argument("name@version"));
        command.add_option(flag_option("undo", "", "Put the version back"));
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        auto command = make_command("unpublish",
                                    "Delete a version, or the whole package, from the index: the number is never "
                                    "published again, and a project locked to it fails its next fetch. Asks for the "
                                    "name to be typed; yank takes a version back without breaking anybody",
                                    handlers::unpublish);
        command.add_argument(package_argument("name, or name@version"));
        command.add_argument(optional_argument("version", "The version to delete; none deletes the package"));
        command.add_option(flag_option("yes", "", "Do not ask for the name to be typed"));
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        auto command = make_command(
            "access", "Make a package private, seen and fetched only by its owner and maintainers, or public",
            handlers::access);
        command.add_argument(package_argument("The package's name"));
        command.add_argument(required_argument("access", "private or public"));
        command.add_option(index_option());
        router.add(std::move(command));
    }
    {
        // A group is filled before it is handed over: the subcommands are moved into it one by
        // one, and then the group itself is moved into the router.
        cli::group tag("tag");
        tag.description = "Name versions of a package: `pelk tag add fmt@11.0.0-rc1 next`";
        auto add = make_command("add", "Point a tag at a version, wherever it pointed", handlers::tag_add);
        // Positionals are given in the order they are declared, as in the group's own example: the
        // version first, then the tag.
        add.add_argument(package_argument("name@version"));
        add.add_argument(required_argument("tag", "The tag"));
        add.add_option(index_option());
        tag.add_command(std::move(add));
        auto remove = make_command("remove", "Remove a tag", handlers::tag_remove);
        remove.add_argument(package_argument("The package's name"));
        remove.add_argument(required_argument("tag", "The tag"));
        remove.add_option(index_option());
        tag.add_command(std::move(remove));
        auto list = make_command("list", "List the tags of a package, and its latest version", handlers::tag_list);
        list.add_argument(package_argument("The package's name"));
        list.add_option(index_option());
        tag.add_command(std::move(list));
        router.add(std::move(tag));
    }
    {
        cli::group owner("owner");
        owner.description = "Who owns a package and who else publishes it";
        // The last parameter says whether an account is named. take and decline act for the
        // account logged in and list needs none, so they take the package alone.
        owner.add_command(owner_command("list", "List the owner and the maintainers of a package", false));
        owner.add_command(owner_command("add", "Let an account publish a package, as a maintainer", true));
        owner.add_command(owner_command("remove", "Stop an account publishing a package", true));
        owner.add_command(
            owner_command("offer", "Offer a package to another account, which takes it with `pelk owner take`", true));
        owner.add_command(owner_command("take", "Take a package offered to the account logged in", false));
        owner.add_command(owner_command("decline", "Withdraw an offer of a package, or decline one", false));
        router.add(std::move(owner));
    }
    {
        cli::group dependency("dependency");
        dependency.description = "Add, remove and list the project's dependencies";
        // The lambda captures nothing, not even `this`, so dependency_add must stay a static
        // member. The same holds for the lambdas of remove, list and update, and for those of
        // project create and generate.
        auto add = make_command("add",
                                "Add a dependency to the manifest and fetch it: a package of the index, by name, or "
                                "a repository, by its address",
                                interruptible([](cli::context& ctx) { return application_view::dependency_add(ctx); }));
        add.add_argument(required_argument("package",
                                           "name, @scope/name, name@constraint (fmt@>=10, fmt@10.2), or the address "
                                           "of a git repository, with #revision after it"));
        // Comes after the package, so a directory can be given only together with what to add.
        add.add_argument(directory_argument());
        add.add_option(index_option());
        add.add_option(text_option("name", "", "What a repository's package is called, when not the last part of its address"));
        add.add_option(text_option("revision", "", "The branch, tag or commit of a repository"));
        add.add_option(flag_option("no-sync", "", "Only write the manifest: don't fetch"));
        dependency.add_command(std::move(add));
        auto remove = make_command("remove", "Remove a dependency from the manifest", interruptible([](cli::context& ctx) { return application_view::dependency_remove(ctx); }));
        remove.add_argument(required_argument("name", "The dependency's name"));
        remove.add_argument(directory_argument());
        dependency.add_command(std::move(remove));
        auto list = make_command("list", "List the dependencies the manifest declares", interruptible([](cli::context& ctx) { return application_view::dependency_list(ctx); }));
        list.add_argument(directory_argument());
        dependency.add_command(std::move(list));
        auto update = make_command("update",
                                   "Move a dependency, or every one, to the newest version the manifest accepts, and "
                                   "pin it in .pelk/lock.json",
                                   interruptible([](cli::context& ctx) { return application_view::dependency_update(ctx); }));
        // Both positionals may be left out, but the name comes first: `pelk dependency update
        // ../app` reads ../app as a dependency. To update another project, give the name and then
        // the directory.
        update.add_argument(optional_argument("name", "The dependency (default: every one)"));
        update.add_argument(directory_argument());
        update.add_option(index_option());
        dependency.add_command(std::move(update));
        // Runs the same staged fetch as `pelk fetch`, but its handler starts from default build
        // options and sets the index alone. That is why --toolchain, --sysroot and --no-hooks are
        // not declared here.
        auto sync = make_command("sync",
                                 "Fetch what the manifest declares and pin it in .pelk/lock.json: `pelk fetch`",
                                 interruptible(handlers::dependency_sync));
        sync.add_argument(directory_argument());
        sync.add_option(index_option());
        dependency.add_command(std::move(sync));
        router.add(std::move(dependency));
    }
    {
        auto command = make_command("repl",
                                    "Open a session over these commands, with history and Tab completion (also "
                                    "`pelk shell`); `pelk` alone at a terminal does the same",
                                    nullptr);
        command.aliases.emplace_back("shell");
        // The closure keeps a plain pointer to this application_view, so the object must stay
        // alive and in place for as long as the router may run the command. It replaces the
        // nullptr passed above.
        command.action = [this](cli::context&) { return shell(); };
        router.add(std::move(command));
    }
    {
        auto command = make_command("serve", "Serve a package index over HTTP", handlers::serve);
        // The default is a loopback address, so without --listen the index can be reached from
        // this machine alone.
        command.add_option(text_option("listen", "",
                                       "Where to listen: unix:///path/to/socket, http://host:port or host:port",
                                       "http://127.0.0.1:7878"));
        command.add_option(text_option("host", "",
                                       "The public address a proxy serves the index at, as in "
                                       "https://example.com/pelk; its path is accepted as a prefix of every request"));
        command.add_option(text_option("database-path", "",
                                       "The directory the index keeps its packages and accounts in",
                                       "/var/lib/pelk/index"));
        command.add_option(text_option("add-account", "",
                                       "Create this account (or renew its token), print the token and exit"));
        router.add(std::move(command));
    }
    {
        cli::group project("project");
        project.description = "Create projects";
        auto create = make_command("create", "Create a project with a package.cpp and sources", [](cli::context& ctx) { return application_view::project_create(ctx); });
        create.add_argument(required_argument("name", "The project's name; also the directory it is created in"));
        // The default makes an executable; --tests and --example below are meant for the library
        // types.
        create.add_option(text_option("type", "", "executable, shared-library, static-library or header-library",
                                      "executable"));
        create.add_option(flag_option("tests", "", "Also create a tests project for a library, run by `pelk test`"));
        create.add_option(flag_option("example", "", "Also create an example project that uses the library"));
        project.add_command(std::move(create));
        router.add(std::move(project));
    }
    {
        auto command = make_command("generate", "Scaffold a starter package/toolchain manifest", [](cli::context& ctx) { return application_view::generate(ctx); });
        auto kind = required_argument("kind", "The manifest to write");
        // The allowed values are declared on the argument itself, which is why it is a named
        // local: choices must be set before it is moved into the command.
        kind.choices = {"package-cpp", "package-json", "toolchain-cpp", "toolchain-json"};
        command.add_argument(std::move(kind));
        command.add_argument(optional_argument("directory", "Where the manifest is written", "."));
        command.add_option(flag_option("force", "f", "Overwrite the target file if it already exists"));
        router.add(std::move(command));
    }
    {
        // The action stays an empty std::function, and calling one throws std::bad_function_call.
        // Help therefore has to be answered before the action would be invoked.
        auto command = make_command("help", "Show this message, or detailed help for one command", nullptr);
        command.add_argument(optional_argument("command", "The command to describe"));
        router.add(std::move(command));
    }
}

}  // namespace ze::pm
