// pelk-descriptor-sandbox: loads one compiled manifest plug-in under resource limits and
// prints its descriptor as compact JSON. The manifest's code (its static initialisers and
// every call into it) runs only in a child of this program, so a manifest that loops, eats
// memory or crashes costs pelk no more than a failed child; and the exit codes below are
// this program's verdicts alone, never a status the manifest chose by calling exit().
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "core/serialization/ordered_json.hpp"
#include "ze/pm/model/descriptor_json.hpp"
#include "ze/pm/project_descriptor.hpp"
#include "ze/pm/schema_version.hpp"
#include "ze/pm/toolchain_descriptor.hpp"

namespace {

// The evaluating child, which the wall clock ends.
pid_t evaluation = 0;

// Only system calls are safe here. The child's standard output is cut short on purpose:
// the caller reads it only after a clean exit.
extern "C" void on_timeout(int) {
    kill(evaluation, SIGKILL);
    int status = 0;
    while (waitpid(evaluation, &status, 0) < 0 && errno == EINTR) {
    }
    _exit(124);
}

// Where the child tells the program its verdict: the exit code it is about to end with,
// one byte written right before. The manifest's code runs in the child too, but a status
// it gives by calling exit() itself comes without that byte.
int verdict_to = -1;

void verdict(int status) {
    const unsigned char code = static_cast<unsigned char>(status);
    while (write(verdict_to, &code, 1) < 0 && errno == EINTR) {
    }
}

int read_positive_int_env(const char* name, int fallback) {
    const char* value = std::getenv(name);
    if (value == nullptr) return fallback;
    const long parsed = std::strtol(value, nullptr, 10);
    const auto narrowed = static_cast<std::int32_t>(parsed);
    return narrowed > 0 ? narrowed : fallback;
}

void usage() {
    std::cerr << "usage: pelk-descriptor-sandbox <project|toolchain> <shared-object-path>\n"
              << "exit codes: 0 descriptor printed, 1 failure, 2 usage, 3 plugin built for another descriptor "
                 "schema, 124 timeout\n";
}

// A manifest's static initialisers run inside dlopen and the schema function is called
// unguarded; an exception escaping either ends here instead of in an abort with a core
// dump attempt, as an orderly failure the caller reports.
const char* plugin_path = "";

[[noreturn]] void on_terminate() {
    std::cerr << "error loading descriptor plugin " << plugin_path << ": ";
    try {
        if (std::current_exception()) std::rethrow_exception(std::current_exception());
        std::cerr << "terminated";
    } catch (const std::exception& error) {
        std::cerr << error.what();
    } catch (...) {
        std::cerr << "unknown exception";
    }
    std::cerr << "\n";
    std::cerr.flush();
    verdict(1);
    _exit(1);
}

// The loader refers to the manifest's global by its plain name: a manifest that declares
// it const (internal linkage), static, in a namespace or not at all leaves it undefined,
// and dlopen says only "undefined symbol". What to write instead, for that case.
std::string missing_global_hint(const std::string& kind, const std::string& reason) {
    const std::string symbol = "undefined symbol: " + kind;
    const std::size_t at = reason.find(symbol);
    const std::size_t after = at + symbol.size();
    // The global itself, not another symbol that only begins with its name.
    if (at == std::string::npos || (after < reason.size() && reason[after] != ' ' && reason[after] != '\n' &&
                                    reason[after] != ',' && reason[after] != ';' && reason[after] != '\t')) {
        return {};
    }
    const bool project = kind == "project";
    return std::string(". ") + (project ? "package.cpp" : "toolchain.cpp") + " must define `" + kind +
           "` as a global that is neither const nor static, outside any namespace, as in `auto " + kind +
           " = ze::pm::" + kind + "()" + (project ? ".target_set(...)" : ".name_set(...)") +
           ".create();` (a const global is not seen outside its file)";
}

using schema_function = int (*)();
using project_function = const ze::pm::project_descriptor* (*)();
using toolchain_function = const ze::pm::toolchain_descriptor* (*)();

// Ends this program as the child ended by a signal: the caller sees the same signal.
[[noreturn]] void end_by(int signal_number) {
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    sigaction(signal_number, &standard, nullptr);
    kill(getpid(), signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
    _exit(128 + signal_number);
}

// The child: loads the plug-in and prints its descriptor; its status, told as a verdict too.
int evaluate(const std::string& kind, const std::string& path) {
    std::set_terminate(on_terminate);

    // RTLD_NOW alone: every symbol resolved at load time, and the plug-in's own symbols
    // stay local to it.
    void* plugin = dlopen(path.c_str(), RTLD_NOW);
    if (plugin == nullptr) {
        const char* why = dlerror();
        const std::string reason = why != nullptr ? why : "unknown error";
        std::cerr << "couldn't dlopen " << path << ": " << reason << missing_global_hint(kind, reason) << "\n";
        return 1;
    }

    auto schema = reinterpret_cast<schema_function>(dlsym(plugin, "pelk_descriptor_schema"));
    if (schema == nullptr) {
        std::cerr << "plugin carries no descriptor schema version (it was built by a pelk older than schema "
                  << ze::pm::descriptor_schema_version << ")\n";
        dlclose(plugin);
        return 3;
    }
    if (schema() != ze::pm::descriptor_schema_version) {
        std::cerr << "plugin was built for descriptor schema " << schema() << ", this pelk reads schema "
                  << ze::pm::descriptor_schema_version << "\n";
        dlclose(plugin);
        return 3;
    }

    int status = 0;
    try {
        ze::core::serialization::ordered_json document;
        if (kind == "project") {
            auto get = reinterpret_cast<project_function>(dlsym(plugin, "get_project"));
            if (get == nullptr) {
                std::cerr << "missing get_project symbol in " << path << "\n";
                dlclose(plugin);
                return 1;
            }
            const ze::pm::project_descriptor* descriptor = get();
            if (descriptor == nullptr) throw std::runtime_error("get_project returned no descriptor");
            document = ze::pm::to_json(*descriptor);
        } else {
            auto get = reinterpret_cast<toolchain_function>(dlsym(plugin, "get_toolchain"));
            if (get == nullptr) {
                std::cerr << "missing get_toolchain symbol in " << path << "\n";
                dlclose(plugin);
                return 1;
            }
            const ze::pm::toolchain_descriptor* descriptor = get();
            if (descriptor == nullptr) throw std::runtime_error("get_toolchain returned no descriptor");
            document = ze::pm::to_json(*descriptor);
        }
        std::string text;
        document.write(text, -1, 0);
        std::cout << text;
    } catch (const std::exception& error) {
        // Printed while the plug-in is still loaded: the exception and its text may live in it.
        std::cerr << "error extracting descriptor from " << path << ": " << error.what() << "\n";
        status = 1;
    } catch (...) {
        std::cerr << "error extracting descriptor from " << path << ": unknown exception\n";
        status = 1;
    }
    // Closed only once the exception object is gone, since its destructor may be the plug-in's.
    dlclose(plugin);
    return status;
}

// CPU time used by the ended children, in seconds.
double children_cpu_seconds() {
    rusage used{};
    if (getrusage(RUSAGE_CHILDREN, &used) != 0) return 0;
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return seconds(used.ru_utime) + seconds(used.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    // The limits hold before the arguments are even looked at.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);

    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);

    const int cpu = read_positive_int_env("PELK_SANDBOX_CPU_LIMIT_SECONDS", 10);
    const rlimit cpu_limit{static_cast<rlim_t>(cpu), static_cast<rlim_t>(cpu) + 1};
    setrlimit(RLIMIT_CPU, &cpu_limit);

    const int mb = read_positive_int_env("PELK_SANDBOX_MEMORY_LIMIT_MB", 512);
    const auto bytes = static_cast<rlim_t>(static_cast<std::uint64_t>(mb) * 1048576ULL);
    const rlimit memory_limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &memory_limit);

    if (argc != 3) {
        usage();
        return 2;
    }
    const std::string kind = argv[1];
    const std::string path = argv[2];
    if (kind != "project" && kind != "toolchain") {
        std::cerr << "unknown descriptor kind '" << kind << "' (expected 'project' or 'toolchain')\n";
        return 2;
    }
    plugin_path = argv[2];

    int verdicts[2];
    if (pipe2(verdicts, O_CLOEXEC) != 0 || fcntl(verdicts[0], F_SETFL, O_NONBLOCK) != 0) {
        std::cerr << "couldn't start the evaluation of " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    const pid_t parent = getpid();
    evaluation = fork();
    if (evaluation < 0) {
        std::cerr << "couldn't start the evaluation of " << path << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    if (evaluation == 0) {
        close(verdicts[0]);
        verdict_to = verdicts[1];
        // Ends with this program, whatever ends it.
        prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
        if (getppid() != parent) _exit(1);
        const int status = evaluate(kind, path);
        if (status == 0) std::cout.flush();
        verdict(status);
        return status;
    }
    close(verdicts[1]);

    // A plug-in that sleeps uses no CPU; the wall clock stops it five seconds after the
    // CPU limit would have. This clock is out of the manifest's reach.
    signal(SIGALRM, on_timeout);
    alarm(static_cast<unsigned>(cpu) + 5);
    int status = 0;
    while (waitpid(evaluation, &status, 0) < 0) {
        if (errno != EINTR) {
            std::cerr << "couldn't wait for the evaluation of " << path << ": " << std::strerror(errno) << "\n";
            return 1;
        }
    }
    alarm(0);

    if (WIFSIGNALED(status)) {
        const int signal_number = WTERMSIG(status);
        // A limit ends the child by SIGXCPU, then SIGKILL; the same signals sent otherwise
        // (by the manifest itself, or the system short of memory) are told apart by the CPU
        // time it had used.
        if ((signal_number == SIGXCPU || signal_number == SIGKILL) && children_cpu_seconds() + 0.5 < cpu) {
            std::cerr << "not by the CPU time limit: " << static_cast<int>(children_cpu_seconds()) << " of its " << cpu
                      << " seconds were used\n";
        }
        std::cerr.flush();
        end_by(signal_number);
    }
    const int code = WEXITSTATUS(status);
    unsigned char told = 0;
    const bool verdict_told = read(verdicts[0], &told, 1) == 1;
    if (verdict_told && told == code) return code;
    std::cerr << "the manifest ended its evaluation itself, calling exit(" << code
              << ") or the like, before a descriptor was given\n";
    return 1;
}
