#pragma once
// The lookups a compile makes for the headers its sources name: every #include and every
// __has_include asks for a name, and the compiler looks for it in the directories of its
// search order until it finds it (in all of them when it doesn't). A compiled manifest
// depends on exactly those paths: a file appearing at one of them changes what it means,
// a file appearing anywhere else (an editor's swap file, notes) changes nothing.
//
// The names are read from the text of the files the compile read, as the preprocessor
// spells them; a directive inside a branch the compile skipped is counted all the same,
// which errs on the side of looking once too often. A name made by a macro is the header
// name the macro is defined as in one of those files, through macros defined as another
// macro's name; when any definition of it says something else (a function-like macro, a
// name built of other macros, a definition in another branch), the directories it was
// searched in are followed whole instead, with every directory below them but pelk's state
// directory ".pelk", which every build changes and no include's name leads into.
//
// Paths are as the compiler names them: "dir/link/../x.h" is where the kernel finds it,
// through the link, and is never shortened by its text.
#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>
#include <vector>

namespace ze::pm::detail {

// One name a source asks for.
struct include_directive {
    std::string name;       // as written between the quotes or angle brackets
    bool quoted = false;    // "name": searched first beside the file that asks
    bool next = false;      // #include_next, __has_include_next: the search goes on past the file's own directory
    bool computed = false;  // made by a macro: `name` is its identifier when it stands alone, else empty
};

class include_lookups {
public:
    // The directories a compile searches: the -I ones, then the compiler's own.
    struct search_order {
        std::vector<std::filesystem::path> directories;
        std::vector<std::filesystem::path> system;
        // -iquote: searched for a quoted name after the asking file's own directory.
        std::vector<std::filesystem::path> quoted;
        // Named by the compiler but not there when it ran, so left out of its order:
        // searched for every name, as a file appearing in one may be found first.
        std::vector<std::filesystem::path> absent;
    };
    // The order a compiler run with -v says it searches (on its error stream).
    static search_order listed(std::string_view said);
    // A file of the compile and its text.
    struct source {
        std::filesystem::path path;  // absolute, as the compiler named it
        std::string text;
    };
    struct result {
        // Every path looked at for a name, sorted, each once.
        std::vector<std::filesystem::path> probes;
        // Directories searched for a name made by a macro, sorted, each once.
        std::vector<std::filesystem::path> searched_whole;
    };

    // What a file's text asks for and defines.
    struct scanned;
    static scanned scan(std::string_view text);

    // The names a file's text includes or asks __has_include about, in order, each once.
    // A name made by a macro that stands alone is named by the macro's identifier.
    static std::vector<include_directive> directives(std::string_view text);

    // A macro defined as a header's name: #define CONFIG "config.hpp" or <config.hpp>. A
    // definition as anything else has a computed value: named by the other macro's
    // identifier when that stands alone (#define CONFIG OTHER), else unnamed.
    struct macro {
        std::string identifier;
        include_directive value;
    };
    // The object-like macros a file's text defines, in order: what an include of them asks for.
    static std::vector<macro> macros(std::string_view text);
    // A file of the compile, read already.
    struct scanned_source {
        std::filesystem::path path;
        const scanned* text;
    };

    // The lookups the compile of these files makes: for each name, the paths looked at in
    // the search order up to the first where a file stands (all of them when none does).
    static result of(const std::vector<source>& sources, const search_order& order);
    static result of(const std::vector<scanned_source>& sources, const search_order& order);

    // Whether a lookup at the path finds a file: anything that is there but a directory.
    static bool found(const std::filesystem::path& path);

    // The path as the kernel resolves it, shortened: a link before a ".." is followed
    // first, as opening the path does. Lexically where it has no "..".
    static std::filesystem::path resolved(const std::filesystem::path& path);

    // The links the kernel follows to reach an absolute path, in the order it meets them:
    // each where it stands (reached through the links before it), and those the link's
    // target leads through in turn. A file read through a link was read from where the
    // link led then: one pointed elsewhere since means another file at the same name.
    static std::vector<std::filesystem::path> links_along(const std::filesystem::path& path);

    // Names pelk itself puts in a project's directory (its state directory and
    // compile_commands.json): every build rewrites them and no include means them, so a
    // directory's names are compared without them.
    static bool own_name(std::string_view name) { return name == ".pelk" || name == "compile_commands.json"; }
    // "names:" and the digest of a directory's names, sorted, but for pelk's own; empty, with
    // the error set, when it can't be listed.
    static std::string names_digest(const std::filesystem::path& directory, std::error_code& error);
};

struct include_lookups::scanned {
    std::vector<include_directive> directives;
    std::vector<macro> macros;
    std::vector<std::string> functions;  // the function-like macros it defines
};

}  // namespace ze::pm::detail
