#pragma once
// The pelk program's view of one command line: the log format, the journal set-up,
// the whole command table, and the answers that come before dispatch (no command,
// help, pre-validation of the words).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "console/cli/argument.hpp"
#include "console/cli/command.hpp"
#include "console/cli/group.hpp"
#include "console/cli/io.hpp"
#include "console/cli/option.hpp"
#include "console/cli/router.hpp"
#include "ze/pm/build_options.hpp"
#include "ze/pm/dependency_descriptor.hpp"
#include "ze/pm/index/client.hpp"

namespace ze::pm {

class application_view {
public:
    application_view(int argc, const char* const* argv);
    // The same steps for the words after the program's name (the shell's lines).
    explicit application_view(std::vector<std::string> words);
    application_view(const application_view&) = delete;
    application_view& operator=(const application_view&) = delete;

    int run(const ze::console::cli::io& io);
    int shell();

    void print_usage(std::ostream& out) const;
    static void print_command_usage(const ze::console::cli::command& command, std::ostream& out);

    static void log_format_strip(std::vector<std::string>& words);
    static void journal_configure(const std::string& format);

    void routes_configure();
    void command_line_check() const;
    static std::string usage_problem(std::string message, const ze::console::cli::command& command);

    // Options and arguments that many commands share.
    static ze::console::cli::option<bool> no_hooks_option();
    static ze::console::cli::option<std::string> prefix_option();
    static ze::console::cli::option<std::string> root_option();
    static ze::console::cli::option<std::string> package_manager_option();
    static ze::console::cli::option<std::string> index_option();

    // Readers of the parsed command line, shared by the handlers.
    static ze::pm::build_options build_options(const ze::console::cli::context& ctx);
    static std::uint32_t jobs_parse(const std::string& text);
    static std::filesystem::path project_directory(const ze::console::cli::context& ctx);
    static std::optional<dependency_descriptor> published(const ze::console::cli::context& ctx);
    static std::pair<std::string, std::string> package_split(const std::string& text);
    static index::client index_client(const ze::console::cli::context& ctx);

    // Manifest commands.
    static int dependency_add(const ze::console::cli::context& ctx);
    static int dependency_remove(const ze::console::cli::context& ctx);
    static int dependency_list(const ze::console::cli::context& ctx);
    static int dependency_update(const ze::console::cli::context& ctx);
    static int project_create(const ze::console::cli::context& ctx);
    static int generate(const ze::console::cli::context& ctx);

    std::vector<std::string> arguments;
    std::string log_format = "plain";
    ze::console::cli::router router{"pelk"};

private:
    void configure_from_arguments();
    // The first command of the group whose name or one of whose aliases is the word.
    static const ze::console::cli::command* command_named(const ze::console::cli::group& group,
                                                         const std::string& word);
};

}  // namespace ze::pm
