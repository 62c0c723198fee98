// The reader of literal manifests on texts that grow: the time it takes and the peak
// memory of a process that does nothing else, each case in a child of its own, so that
// one case's peak is not another's. A manifest as the generator writes it, one with a
// large target, a large target used many times by the project (the copies are what grows),
// and ten mebibytes of "(" (tokens that end the reading at once).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ze/pm/manifest/literal_manifest.hpp"

namespace {

const std::string includes = "#include <ze/pm/project.hpp>\n#include <ze/pm/target.hpp>\n";

std::string big_target(int sources) {
    std::string list;
    for (int i = 0; i < sources; ++i) list += (i == 0 ? "\"src/" : ", \"src/") + std::to_string(i) + ".cpp\"";
    return "auto big = ze::pm::target().name_set(\"big\").sources_append({" + list + "}).create();\n";
}

std::string used(int uses) {
    std::string project = "auto project = ze::pm::project()";
    for (int i = 0; i < uses; ++i) project += ".targets_append(big)";
    return project + ".create();\n";
}

struct result {
    double milliseconds = 0;        // the first reading in the process
    double again_milliseconds = 0;  // the same text once more
    long peak_kib = 0;
    bool read = false;
};

// The reading of the text in a child: its time, first in the process and again, and the
// child's peak resident memory.
result measured(const std::string& text) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) std::perror("pipe"), std::exit(1);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipe_ends[0]);
        const auto start = std::chrono::steady_clock::now();
        const bool read = ze::pm::literal_manifest::read(text).has_value();
        const double milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        const auto again = std::chrono::steady_clock::now();
        (void)ze::pm::literal_manifest::read(text);
        const double again_milliseconds =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - again).count();
        const result sent{milliseconds, again_milliseconds, 0, read};
        if (::write(pipe_ends[1], &sent, sizeof sent) != sizeof sent) ::_exit(1);
        ::_exit(0);
    }
    ::close(pipe_ends[1]);
    result got;
    if (::read(pipe_ends[0], &got, sizeof got) != sizeof got) std::fprintf(stderr, "the child failed\n"), std::exit(1);
    ::close(pipe_ends[0]);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    got.peak_kib = usage.ru_maxrss;
    return got;
}

}  // namespace

int main() {
    struct row {
        std::string name;
        std::string text;
    };
    const std::string generated = includes +
                                  "using namespace ze::pm;\nauto package = ze::pm::target()\n    .name_set(\"app\")\n"
                                  "    .version_set(\"0.1.0\")\n    .sources_append({\"src/*.cpp\"})\n"
                                  "    .dependencies_append({\"fmt >= 10.2\"})\n    .create();\n"
                                  "auto project = ze::pm::project().target_set(package).create();\n";
    const std::string one_mib = big_target(60000);
    const std::vector<row> rows{
        {"generated manifest", generated},
        {"one target of 1 MiB of sources", includes + one_mib + used(1)},
        {"that target used 4 times", includes + one_mib + used(4)},
        {"that target used 400 times", includes + one_mib + used(400)},
        {"10 MiB of '('", includes + std::string(std::size_t{10} << 20, '(')},
    };
    // The memory of a child that reads nothing: the program itself.
    const long base = measured("").peak_kib;
    std::printf("| text | size | read | time, first in the process | again | peak memory above the program's %ld KiB |\n"
                "|---|---|---|---|---|---|\n",
                base);
    for (const row& r : rows) {
        const result got = measured(r.text);
        std::printf("| %s | %.1f KiB | %s | %.2f ms | %.2f ms | %ld KiB |\n", r.name.c_str(), r.text.size() / 1024.0,
                    got.read ? "yes" : "no, compiled", got.milliseconds, got.again_milliseconds, got.peak_kib - base);
    }
    return 0;
}
