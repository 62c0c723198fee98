#pragma once
// The manifest API headers precompiled once for a compiler and a set of headers, kept in
// the user's cache directory: every package.cpp includes the same 40,000 lines of headers,
// and parsing them is nearly all of a manifest's compile. A manifest's compile
// force-includes the cached header, and the compiler loads the precompiled form beside it;
// the generated loaders, the same for every manifest of a kind, are compiled there too.
//
// An entry is a directory named after the digest of everything the precompiled form
// depends on (the compiler's file, gold's file or its absence, the flags, the header
// directories and the API headers' contents), so a change of any makes a new entry. It is
// built in a temporary directory and renamed into place whole, so processes that race
// both end with a complete entry. It records what it was made from and the size and
// digest of each of its files, and is used only while it holds exactly those; the cache
// directories and the entry are used only as this user's own directories of mode 0700,
// reached without following a link. What is wrong with them is said in one line.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "ze/pm/descriptor_plugin.hpp"

namespace ze::pm {

class precompiled_manifest_api {
public:
    // The lines that include every header of the manifest API; each includes the records
    // it builds.
    static constexpr std::string_view includes =
        "#include <ze/pm/schema_version.hpp>\n"
        "#include <ze/pm/project.hpp>\n"
        "#include <ze/pm/target.hpp>\n"
        "#include <ze/pm/toolchain.hpp>\n";

    // The compiler flags shared by the precompiled header and the compiles that use it:
    // the standard in the compiler's spelling, and position-independent code.
    static std::vector<std::string> flags(const std::string& compiler);

    // The compiled loader of that kind in the entry of a header that prepare returned.
    static std::filesystem::path loader_object(const std::filesystem::path& header, descriptor_plugin::kind what);

    // The words a manifest's compile with the entry of that header adds: "-pipe", and the
    // link flags that linked a loader as the entry was made ("-fuse-ld=gold" where gold
    // links, "-nodefaultlibs").
    static std::vector<std::string> compile_flags(const std::filesystem::path& header);

    // $XDG_CACHE_HOME/pelk when that is an absolute path, else $HOME/.cache/pelk; empty
    // when there is neither.
    static std::filesystem::path cache_directory();

    // The entry's name: the digest of its inputs. Reads the API headers; runs nothing.
    static std::string key(const std::string& compiler, const std::vector<std::filesystem::path>& header_directories);

    // The header to force-include, its precompiled form beside it: the cached entry, made
    // now when missing and made anew when damaged. Empty when there is no usable cache
    // directory or the compiler can't give a precompiled header; the manifest's compile
    // then parses the headers.
    static std::filesystem::path prepare(const std::string& compiler,
                                         const std::vector<std::filesystem::path>& header_directories);

    // Removes from the cache's root the entries unused for 30 days and the temporary
    // entries older than a day; prepare calls it after making an entry.
    static void remove_unused(const std::filesystem::path& root);

    // prepare, at most once per process for the same inputs; threads asking for an entry
    // being made wait for it.
    static std::filesystem::path header(const std::string& compiler,
                                        const std::vector<std::filesystem::path>& header_directories);

    // Removes the entry of a header that header returned, saying why in one line; this
    // process compiles without it from now on, and the next makes it anew.
    static void discard(const std::filesystem::path& header, const std::string& reason);
};

}  // namespace ze::pm
