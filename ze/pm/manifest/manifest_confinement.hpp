#pragma once
// What pelk withholds from manifest code: a manifest's compile and its evaluation get a
// fixed environment (the account's token is never in it), a compile ends at a wall-clock
// limit, and a manifest that came with a fetched dependency is never run unconfined
// unless the user switched confinement off.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace ze::pm::detail {

struct manifest_confinement {
    // The only variables of ours a manifest's compile and its evaluation see, those set
    // here: PATH (where the compiler finds its programs; the compile alone gets it),
    // LD_LIBRARY_PATH (a compiler or C++ runtime installed outside the system's
    // directories) and the sandbox program's limits. Everything else is cleared, so
    // nothing else can change what a manifest means.
    static const std::vector<std::string_view>& passed_variables();
    // Those of them set here, as NAME and value: the compile's environment.
    static std::vector<std::pair<std::string, std::string>> environment();
    // The same without PATH: the evaluation's environment. What PATH changes in a
    // manifest's meaning is which compiler its compile finds, which is keyed by itself.
    static std::vector<std::pair<std::string, std::string>> evaluation_environment();
    // The evaluation's variables and their values, as one text: a manifest's meaning is keyed by it.
    static std::string environment_key();

    // The wall-clock seconds a manifest's compile may take: PELK_MANIFEST_COMPILE_LIMIT_SECONDS,
    // a whole number of 1 or more, else 120.
    static long compile_limit_seconds();

    // Watches one compile from its construction: its processes carry the variable of
    // `mark`, and once the limit has passed, each of them still running is killed, and
    // the file one of them was waiting on (opening or reading) is noted.
    class compile_watch {
    public:
        explicit compile_watch(std::chrono::seconds limit);
        ~compile_watch();
        compile_watch(const compile_watch&) = delete;
        compile_watch& operator=(const compile_watch&) = delete;

        // The NAME and value that go into the compile's environment.
        const std::pair<std::string, std::string>& mark() const { return mark_; }

        struct outcome {
            bool expired = false;
            std::string reading;  // the file it waited on, when that could be told
        };
        // Stops watching (the compile has ended) and says whether the limit ended it.
        outcome stop();

    private:
        void watch();

        std::pair<std::string, std::string> mark_;
        std::chrono::steady_clock::time_point deadline_;
        std::mutex mutex_;
        std::condition_variable wake_;
        bool stopping_ = false;
        outcome outcome_;
        std::thread thread_;
    };

    // Whether the manifest lies in a workspace's sources directory (".pelk/sources/..."),
    // where fetched dependencies are checked out.
    static bool fetched(const std::filesystem::path& manifest);

    // The directory a manifest's compile reads (besides the API headers and the system's):
    // a fetched package's checkout; else the workspace whose plug-ins go to the descriptor
    // directory (ROOT/.pelk/descriptors), so that members include what their workspace
    // shares; else the manifest's own directory. Expects absolute, normal paths.
    static std::filesystem::path readable_root(const std::filesystem::path& manifest,
                                               const std::filesystem::path& descriptor_directory);

    // For a failed compile whose output says a header was not found: when that header is
    // there all the same, outside what the compile reads, why and what to do; else "".
    static std::string unreadable_include_hint(const std::string& compiler_output,
                                               const std::filesystem::path& readable_root);

    // Throws when the manifest is a fetched one and would run unconfined because
    // bubblewrap is not usable while confinement is automatic.
    static void check(const std::filesystem::path& manifest);
};

}  // namespace ze::pm::detail
