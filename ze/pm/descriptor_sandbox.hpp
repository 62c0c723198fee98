#pragma once
// Runs pelk-descriptor-sandbox on a compiled manifest plug-in, and ties building and
// extraction together with one rebuild of a plug-in built for another descriptor schema.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/descriptor_plugin.hpp"
#include "ze/pm/manifest/manifest_confinement.hpp"
#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {

// An evaluation in the sandbox program that failed: the message names the file (the
// plug-in, or what it was built from), then says why.
class evaluation_failure : public runtime_exception {
public:
    evaluation_failure(const std::filesystem::path& file, const runtime_exception& reason)
        : runtime_exception("{}: {}", file.string(), failure_message_of(reason).marked()), reason_(reason) {}
    // The same failure, naming another file.
    evaluation_failure named(const std::filesystem::path& file) const { return {file, reason_}; }

private:
    runtime_exception reason_;
};

class descriptor_sandbox {
public:
    // The descriptor JSON that the sandbox program prints for the plug-in; kind is
    // "project" or "toolchain". Throws evaluation_failure naming the plug-in when it fails.
    static core::serialization::ordered_json extract(std::string_view kind, const std::filesystem::path& plugin);

    // Builds the plug-in (compiled again when force), hands it to the loader and returns
    // what the loader returns; a stale plug-in is rebuilt once. A failed evaluation names
    // the manifest, which the user knows, not its plug-in.
    template <class Loader>
    static auto from_source(descriptor_plugin::kind what, const std::filesystem::path& manifest,
                            const std::filesystem::path& descriptor_directory, const std::string& stem,
                            Loader&& loader, bool force = false) {
        detail::manifest_confinement::check(manifest);
        try {
            return rebuilt_once_stale(
                manifest,
                [&](bool again) {
                    return descriptor_plugin::build(what, manifest, descriptor_directory, stem, force || again);
                },
                loader);
        } catch (const evaluation_failure& failure) {
            throw failure.named(manifest);
        }
    }

    // Builds a plug-in with build(force), hands it to the loader and returns what the
    // loader returns; a plug-in the loader finds stale is rebuilt (forced) once. `made_from`
    // names what it was compiled from.
    template <class Build, class Loader>
    static auto rebuilt_once_stale(const std::filesystem::path& made_from, Build&& build, Loader&& loader) {
        try {
            return loader(build(false));
        } catch (const stale_descriptor_plugin& stale) {
            debug_rebuilding(stale.what());
        }
        try {
            return loader(build(true));
        } catch (const stale_descriptor_plugin& stale) {
            throw runtime_exception(
                "{} was rebuilt and still does not match this pelk: {}. The PELK headers on the include path belong "
                "to another version",
                made_from.string(), std::string(stale.what()));
        }
    }

private:
    static void debug_rebuilding(const char* message);
};

}  // namespace ze::pm
