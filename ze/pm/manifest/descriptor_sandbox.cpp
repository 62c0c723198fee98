#include "ze/pm/descriptor_sandbox.hpp"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "core/log/journal.hpp"
#include "core/text/format.hpp"
#include "ze/pm/workspace/installation.hpp"
#include "ze/pm/model/parse_json.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm {
namespace {

// The sandbox program's status when its wall-clock alarm (or ours) ends it, which strikes
// this many seconds after its CPU time limit would have.
constexpr int timed_out = 124;
constexpr long wall_clock_grace_seconds = 5;

// The CPU time limit the sandbox program sets itself from the same variable.
long cpu_limit_seconds() {
    const char* value = std::getenv("PELK_SANDBOX_CPU_LIMIT_SECONDS");
    const long parsed = value ? std::strtol(value, nullptr, 10) : 0;
    const auto narrowed = static_cast<std::int32_t>(parsed);
    return narrowed > 0 ? narrowed : 10;
}

}  // namespace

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
    // The manifest's code sees these variables and no other: what it reads is in its key.
    options.environment = detail::manifest_confinement::evaluation_environment();
    options.clear_environment = true;
    // The sandbox program's alarm is the manifest's to cancel or ignore: the limit is kept
    // on our clock too, and ends whatever the manifest started as well.
    options.wall_clock_limit_ms = (cpu_limit_seconds() + wall_clock_grace_seconds) * 1000;

    const process_result result = process_runner::run(words, options);
    if (result.status == 0) return parse_json(result.out);
    // What the sandbox program wrote carries the manifest's own text (an exception's message,
    // anything it printed): a value of the message, shown and never obeyed.
    std::string written = result.err;
    while (!written.empty() && (written.back() == '\n' || written.back() == '\r')) written.pop_back();
    if (result.status == 3) throw stale_descriptor_plugin("{}: {}", plugin.string(), written);
    // The sandbox program's codes are its own verdicts: one the manifest gave by calling
    // exit() itself comes as a failure (1) that says so.
    if (result.status == timed_out) {
        // The clock ends the program at once, with nothing written: the limit is named here,
        // followed on a line of its own by whatever the manifest wrote before.
        const runtime_exception limit(
            "the evaluation ran past the wall-clock limit of {} seconds (PELK_SANDBOX_CPU_LIMIT_SECONDS plus {})",
            cpu_limit_seconds() + wall_clock_grace_seconds, wall_clock_grace_seconds);
        if (written.empty()) throw evaluation_failure(plugin, limit);
        throw evaluation_failure(plugin, runtime_exception("{}\n{}", failure_message_of(limit).marked(), written));
    }
    if (result.status <= 128) {
        throw evaluation_failure(plugin, runtime_exception("the evaluation failed (exit code {}): {}",
                                                           result.status, written));
    }
    // A plug-in killed by a signal writes nothing of its own: the signal, and the limit
    // behind it, are all the user gets to go on.
    const int signal = result.status - 128;
    const char* abbreviation = ::sigabbrev_np(signal);
    const std::string reason = abbreviation ? core::text::format("killed by signal {}, SIG{}", signal, abbreviation)
                                            : core::text::format("killed by signal {}", signal);
    std::string what = written;
    if (what.empty()) {
        if (signal == SIGXCPU || signal == SIGKILL) {
            what = core::text::format("the manifest ran past the CPU time limit of {} seconds{} (PELK_SANDBOX_CPU_LIMIT_SECONDS)",
                                      cpu_limit_seconds(), signal == SIGKILL ? " and the second of grace after it" : "");
        } else if (const char* description = ::sigdescr_np(signal)) {
            what = description;
        }
    }
    throw evaluation_failure(plugin, runtime_exception("the evaluation was {}: {}", reason, what));
}

void descriptor_sandbox::debug_rebuilding(const char* message) {
    core::log::journal::emit_if(core::log::journal_level::debug, "{}; rebuilding it", std::string(message));
}

}  // namespace ze::pm
