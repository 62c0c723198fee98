#pragma once
// A package.cpp or toolchain.cpp manifest is C++ code: it is evaluated by compiling it,
// together with a generated loader, into a shared object (the descriptor plug-in) that
// the sandbox program loads. This names the plug-in's files, writes the loader, builds
// the compile command and compiles, reusing a plug-in compiled from exactly the same
// manifest text, compile command and loader.
#include <cstddef>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ze/pm/compile_command_descriptor.hpp"
#include "ze/pm/process_runner.hpp"

namespace ze::pm {

class descriptor_plugin {
public:
    enum class kind { project = 0, toolchain = 1 };

    struct plugin_files {
        std::filesystem::path loader;         // the generated loader source
        std::filesystem::path shared_object;  // the compiled plug-in
    };

    static plugin_files files(const std::filesystem::path& descriptor_directory, const std::string& stem);

    // The text of the loader that exports the schema function and the descriptor's getter.
    static std::string loader_source(kind what);

    // The compiler's words; only computes.
    static std::vector<std::string> command(const std::filesystem::path& manifest, const plugin_files& files);
    // The same for any sources into a shared object.
    static std::vector<std::string> command(const std::vector<std::filesystem::path>& sources,
                                            const std::filesystem::path& shared_object);

    // The compile_commands.json entry of the plug-in; nothing is compiled or written.
    static compile_command_descriptor compile_command(const std::filesystem::path& manifest,
                                                      const std::filesystem::path& descriptor_directory,
                                                      const std::string& stem);

    // Compiles the manifest into its plug-in (or reuses it) and returns the plug-in's path.
    static std::filesystem::path build(kind what, const std::filesystem::path& manifest,
                                       const std::filesystem::path& descriptor_directory, const std::string& stem,
                                       bool force);

    // The time a reading of a manifest starts, as the file system stamps the files it reads.
    static std::timespec read_start();
    // Records, where the manifest's plug-in record would be, that pelk read the manifest
    // itself: the text it read (`text`, of `manifest`) and what its meaning depends on
    // besides (the API headers, the directories they are found in, the header directories
    // and the environment), so that reads_digest follows it as it follows a compiled one's.
    // `started`: read_start of the reading; a file changed since may have changed while it
    // was read, and then no record is left, so the manifest is read again next time.
    static void literal_record(const std::filesystem::path& descriptor_directory, const std::string& stem,
                               const std::timespec& started, const std::filesystem::path& manifest,
                               std::string_view text);

    // The digest of what a plug-in is compiled from: the compile's words, the loader's
    // text and the manifest's text. Times take no part: a manifest put back with its older
    // time (cp -p, git stash pop, tar x) is another text all the same.
    static std::string inputs_digest(const std::vector<std::string>& words, std::string_view loader,
                                     std::string_view manifest_text);
    // A file the plug-in's compile read, as the record keeps it: its stamp (size, times,
    // inode; "-" when missing), its content's digest ("-" when missing) and its path.
    struct read_file {
        std::string stamp;
        std::string digest;
        std::filesystem::path path;
    };
    // Whether the plug-in's record names exactly these inputs, the plug-in is still
    // exactly what that compile left, and every file the compile read holds what it held
    // then. When the inputs match but the plug-in does not (cut short, overwritten),
    // `damage` says so as the end of a sentence about it.
    static bool reusable(const std::filesystem::path& shared_object, const std::string& made_from,
                         std::string* damage = nullptr);
    // The digest of what the files read by the last recorded compile of the plug-in (or
    // reading of the manifest) hold now (each hashed again only when its stamp changed),
    // with what each lookup of a name its includes and __has_include asked for finds now,
    // the compiler it would find now, the header directories and the environment; nothing
    // when there is no record. A header beside the manifest that changes, or one that
    // appears where a lookup was made, changes it; a file no lookup reaches does not.
    static std::optional<std::string> reads_digest(const std::filesystem::path& descriptor_directory,
                                                   const std::string& stem);
    // The key a meaning just evaluated is kept under: reads_digest of what the files held
    // when the compile (or reading) read them, while every one of them holds it still.
    // Nothing when one changed since it was read (during the evaluation, say), or while
    // the compile read it, or when there is no record: the meaning evaluated is then of
    // files that are no longer there, and is kept under no key. `changed`, when given, is
    // set to whether there is a record and one of its files changed so: evaluating again
    // then reads what they hold now.
    static std::optional<std::string> reads_digest_as_read(const std::filesystem::path& descriptor_directory,
                                                           const std::string& stem, bool* changed = nullptr);
    // Records, beside the plug-in just compiled, the inputs, what the compile left and
    // the files it read.
    static void record(const std::filesystem::path& shared_object, const std::string& made_from,
                       const std::vector<read_file>& reads);
    // Throws the failure of a compile of `compiled`: the compiler's lines shown printable,
    // as it quotes the manifests', which may come from anywhere.
    // readable_root: what the compile could read, to explain a header it could not.
    [[noreturn]] static void compile_failed(const std::filesystem::path& compiled, const process_result& result,
                                            const std::filesystem::path& readable_root = {});

    // Runs a compile command (as command gives it; the loader's source at loader_at, when
    // there is one) confined to writing the descriptor directory and reading the headers
    // and the manifests' directories. It takes the manifest API precompiled in the user's
    // cache where there is an entry, and when a compile fails with the entry for none of
    // the manifests' own errors, it is run once more without it. dependency_file: where
    // the compiler lists the files it read (in the descriptor directory); used_api: set
    // to whether the compile that counted used the precompiled entry.
    static process_result compile(const std::vector<std::string>& words, std::optional<std::size_t> loader_at,
                                  kind what, const std::filesystem::path& descriptor_directory,
                                  const std::vector<std::filesystem::path>& manifests,
                                  const std::filesystem::path* dependency_file = nullptr, bool* used_api = nullptr);
};

}  // namespace ze::pm
