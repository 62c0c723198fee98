#pragma once
// Lays one built target out in a scratch directory exactly as it will look under its
// install prefix, for a package format to pack the tree as it stands.
#include <filesystem>
#include <string>
#include <vector>

#include "ze/pm/data_descriptor.hpp"
#include "ze/pm/packages/install_variables.hpp"
#include "ze/pm/target_descriptor.hpp"

namespace ze::pm {

class staging {
public:
    struct request {
        target_descriptor target;
        std::filesystem::path artifact;  // the built file; unused for header libraries and data
        std::string prefix;              // absolute
        std::filesystem::path staging_directory;  // emptied and rebuilt by every call
        install_variables::map variables;         // for @NAME@ in templates
        // Everything but the artifact (headers, data, templates, the .pc file): what
        // dependents compile against, laid out before the artifact is built.
        bool without_artifact = false;
        // When not empty (a fetched package, whose checkout and build steps were its own):
        // the only directories files are copied from. A link is followed only while it
        // stays inside them, and the artifact must be a regular file of its own. Its data
        // and templates install nowhere programs, libraries and pkg-config files are
        // looked for (bin/, sbin/, lib*/): those of its own come from its target alone.
        std::vector<std::filesystem::path> confined_to;
        // The workspace the artifact was built in. When set, the staged copy of a program
        // or shared library has the run path entries that lead into the workspace (to the
        // libraries of its sysroot) replaced by one that leads to the prefix's lib/.
        std::filesystem::path workspace_directory;
        // Run path entries the build gave the artifact for libraries of a prefix outside the
        // workspace and the loader's directories, so that it runs from the build tree: the
        // staged copy goes without them (the one to the prefix's own lib/ becomes the entry
        // that leads there from where the copy lies).
        std::vector<std::string> build_tree_run_path;
    };

    // One file that staging lays out.
    struct placement {
        std::filesystem::path from;  // the file read
        std::filesystem::path to;    // where it goes, below the staging directory
        bool expand = false;         // a template, expanded with the request's variables
        std::string entry;           // the source of the data or template entry it comes from, if any
    };

    // Empties the staging directory and lays the target out below it and its prefix:
    // the artifact, data, expanded templates, headers and the target's .pc file. Gives
    // the placements it laid out.
    static std::vector<placement> stage(const request& r);

    // The files `stage` lays out for the request (every one but the .pc file, which
    // comes from the target alone), in order, after the same checks; nothing is
    // written. What changes them is what calls for staging again.
    static std::vector<placement> placements(const request& r);

    // What the install of a library leaves out, as one line, or empty when nothing is:
    // the files below its include directories that are neither headers nor carried by
    // data or templates, and a library that installs no header at all (one that names
    // no include directories and isn't a header library aside). Says how to carry them
    // with data. `planned` is what `placements` gives for the request.
    static std::string left_out(const request& r, const std::vector<placement>& planned);
    static std::string left_out(const request& r) { return left_out(r, placements(r)); }

    // Copies the target's data or template entries (kind "data" or "template") under the
    // root; templates, given variables, are expanded on the way.
    static void files_copy(const target_descriptor& target, const std::vector<data_descriptor>& entries,
                           const std::string& kind, const std::filesystem::path& root,
                           const install_variables::map* variables);

    // Copies the header files below source into destination, keeping their relative paths.
    // Walks of the source tree never enter a ".pelk" directory nor the destination.
    static void headers_copy(const std::filesystem::path& source, const std::filesystem::path& destination);

    static bool is_header(const std::filesystem::path& path);
};

}  // namespace ze::pm
