#pragma once
// Where the journal's entries come from: the running stage, the project being
// worked on (per thread, since a workspace builds several projects at once), and on a
// compilation worker which job of how many it runs.
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace ze::pm {

class journal_context {
public:
    struct state_type {
        std::string stage;
    };

    struct progress_type {
        std::uint32_t index = 0;
        std::uint32_t count = 0;  // 0: this thread has no progress to report
    };

    static state_type& state();
    static std::mutex& mutex();
    static progress_type& progress();

    // The calling thread's project; a worker that speaks for a project sets it too.
    static void project_set(std::string_view project);
    static std::string stage();
    static std::string project();
    // Empties the stage, and the calling thread's project and progress.
    static void reset();

    // Makes a stage current for its lifetime and restores the previous one after.
    class stage_scope {
    public:
        explicit stage_scope(std::string_view stage);
        ~stage_scope();
        stage_scope(const stage_scope&) = delete;
        stage_scope& operator=(const stage_scope&) = delete;

    private:
        std::string previous_;
    };
};

}  // namespace ze::pm
