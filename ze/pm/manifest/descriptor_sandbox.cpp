#include "ze/pm/descriptor_sandbox.hpp"

#include <system_error>

#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm {

core::serialization::ordered_json descriptor_sandbox::extract(std::string_view kind,
                                                              const std::filesystem::path& plugin) {
    const std::filesystem::path helper = installation::sandbox_helper();

    std::error_code error;
    std::filesystem::path absolute_plugin = std::filesystem::absolute(plugin, error);
    if (error) absolute_plugin = plugin;
    absolute_plugin = absolute_plugin.lexically_normal();

    const std::vector<std::string> words{helper.string(), std::string(kind), absolute_plugin.string()};

    process_options options;
    confinement bounds;
    bounds.readable.push_back(absolute_plugin.parent_path());
    if (helper.has_parent_path()) bounds.readable.push_back(helper.parent_path());
    options.confinement = bounds;

    const process_result result = process_runner::run(detail::manifest_confinement::without_token(words), options);
    if (result.status == 0) return parse_json(result.out);
    if (result.status == 3) {
        std::string reason = result.err;
        while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r')) reason.pop_back();
        throw stale_descriptor_plugin("{}: {}", plugin.string(), reason);
    }
    const std::string reason = result.status > 128 ? core::text::format("killed by signal {}", result.status - 128)
                                                   : core::text::format("exit code {}", result.status);
    throw runtime_exception("Sandboxed descriptor extraction for {} failed ({}): {}", plugin.string(), reason,
                            result.err);
}

void descriptor_sandbox::debug_rebuilding(const char* message) {
    core::log::journal::emit_if(core::log::journal_level::debug, "{}; rebuilding it", std::string(message));
}

}  // namespace ze::pm
