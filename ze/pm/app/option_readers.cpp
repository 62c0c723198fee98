// Readers of the parsed command line: build options, the project directory, and
// whether an argument names a package of an index instead of a directory.
#include <system_error>

#include "ze/pm/application_view.hpp"
#include "ze/pm/manifest/manifest_loader.hpp"
#include "ze/pm/model/package_name.hpp"
#include "ze/pm/model/runtime_exception.hpp"
#include "ze/pm/workspace/installation.hpp"

namespace ze::pm {

namespace cli = ze::console::cli;
namespace fs = std::filesystem;

// An option that was not given leaves the field at its default, except the toolchain, which is
// read each time. For jobs the command line wins: PELK_BUILD_JOBS is looked at only without
// --jobs, so a malformed variable does no harm when the flag is present.
ze::pm::build_options application_view::build_options(const cli::context& ctx) {
    ze::pm::build_options options;
    options.toolchain = ctx.get<std::string>("toolchain");
    if (ctx.has("no-hooks") && ctx.get<bool>("no-hooks")) options.hooks = false;
    if (ctx.was_provided("jobs")) {
        int jobs = ctx.get<int>("jobs");
        // Has to come before the cast: -1 would turn into 4294967295 as a uint32_t.
        if (jobs < 1) throw runtime_exception("--jobs takes a number of 1 or more, not {}", jobs);
        options.jobs = static_cast<std::uint32_t>(jobs);
    } else if (std::string text = installation::environment("PELK_BUILD_JOBS", ""); !text.empty()) {
        options.jobs = jobs_parse(text);
    }
    if (ctx.was_provided("force")) options.force = ctx.get<bool>("force");
    if (ctx.was_provided("reconfigure")) options.reconfigure = ctx.get<bool>("reconfigure");
    if (ctx.was_provided("prefix")) {
        options.prefix = ctx.get<std::string>("prefix");
        if (options.prefix.empty()) throw runtime_exception("--prefix takes a directory");
    }
    if (ctx.was_provided("sysroot")) {
        options.sysroot = ctx.get<std::string>("sysroot");
        if (options.sysroot.empty()) throw runtime_exception("--sysroot takes a directory");
    }
    if (ctx.was_provided("package-manager")) options.package_manager = ctx.get<std::string>("package-manager");
    if (ctx.was_provided("root")) options.root = ctx.get<std::string>("root");
    return options;
}

std::uint32_t application_view::jobs_parse(const std::string& text) {
    std::uint64_t value = 0;
    // Ten digits are enough for UINT32_MAX, 4294967295. A longer text may wrap value in the loop
    // below, but valid is already false by then, so the wrapped number is not used.
    bool valid = !text.empty() && text.size() <= 10;
    for (char c : text) {
        if (c < '0' || c > '9') {
            valid = false;
            break;
        }
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The upper bound is still needed after the length check: 4294967296 has ten digits too.
    if (!valid || value < 1 || value > UINT32_MAX) {
        throw runtime_exception("PELK_BUILD_JOBS takes a number of 1 or more, not '{}'", text);
    }
    return static_cast<std::uint32_t>(value);
}

fs::path application_view::project_directory(const cli::context& ctx) {
    const std::string text = ctx.get<std::string>("directory");
    fs::path path(text);
    std::error_code error;
    auto status = fs::status(path, error);
    // A status that can't be read, for example for lack of permission, is reported in the same
    // words as a missing directory.
    if (error || !fs::exists(status)) throw runtime_exception("Directory {} doesn't exist", text);
    if (!fs::is_directory(status)) throw runtime_exception("{} isn't a directory", text);
    path = fs::absolute(path).lexically_normal();
    // A normalized path keeps a trailing separator: "." becomes "/work/" when run in /work. Its
    // filename is then empty, and parent_path gives "/work", so one directory has one spelling.
    if (!path.empty() && path.filename().empty()) path = path.parent_path();
    if (manifest_loader::manifest_path(path).empty()) {
        throw runtime_exception("Failed to find package.cpp or package.json in {}", path);
    }
    return path;
}

std::pair<std::string, std::string> application_view::package_split(const std::string& text) {
    std::size_t at = text.size() > 1 ? text.find('@', 1) : std::string::npos;
    if (at == std::string::npos) return {text, {}};
    return {text.substr(0, at), text.substr(at + 1)};
}

std::optional<dependency_descriptor> application_view::published(const cli::context& ctx) {
    const std::string text = ctx.get<std::string>("directory");
    std::error_code error;
    // What exists on disk wins, even if its name would also do for a package.
    if (fs::exists(fs::status(text, error)) && !error) return std::nullopt;
    // A slash means a path unless the text starts with @, so "libs/fmt" is a directory and
    // "@acme/json" may be a package. Returning nullopt leaves the text to be read as a directory.
    if ((text.find('/') != std::string::npos && !text.starts_with("@")) || text.starts_with(".")) {
        return std::nullopt;
    }
    auto [name, constraint] = package_split(text);
    if (!constraint.empty()) {
        if (!package_name::valid(name)) return std::nullopt;
        return dependency_descriptor(name, constraint, "", "");
    }
    dependency_descriptor dependency(text);
    if (!package_name::valid(dependency.indexed_name())) return std::nullopt;
    return dependency;
}

index::client application_view::index_client(const cli::context& ctx) {
    std::string address = index::client::configured_url(ctx.get<std::string>("index"));
    if (address.empty()) throw runtime_exception("No index to talk to: pass --index");
    index::client index(std::move(address));
    index.address_check();
    return index;
}

}  // namespace ze::pm
