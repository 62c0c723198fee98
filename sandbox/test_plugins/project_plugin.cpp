// A project plug-in for the sandbox program's tests, built with SCHEMA set to the
// schema it claims. Its behaviour is chosen at run time by SANDBOX_TEST_MODE, so one
// plug-in serves every run-time case.
#include <sys/types.h>
#include <unistd.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>
#include <ze/pm/project.hpp>
#include <ze/pm/schema_version.hpp>
#include <ze/pm/target.hpp>

static std::string mode() {
    const char* value = std::getenv("SANDBOX_TEST_MODE");
    return value != nullptr ? value : "";
}

// The status a manifest that ends the program itself gives.
static int own_status() {
    const char* value = std::getenv("SANDBOX_TEST_STATUS");
    return value != nullptr ? std::atoi(value) : 0;
}

struct initialiser {
    initialiser() {
        if (mode() == "init-throw") throw std::runtime_error("initialiser exploded");
        if (mode() == "init-exit") std::exit(own_status());
    }
} initialised;

auto project = ze::pm::project()
    .target_set(ze::pm::target().name_set("app").version_set("1.2.3").sources_append({"src/*.cpp"})
        .dependencies_append({"fmt >= 10.2"}).create())
    .members_append("libs/core")
    .create();

extern "C" int pelk_descriptor_schema() { return SCHEMA; }

extern "C" const ze::pm::project_descriptor* get_project() {
    const std::string what = mode();
    if (what == "throw") throw std::runtime_error("manifest exploded");
    if (what == "null") return nullptr;
    if (what == "sleep") sleep(60);
    if (what == "alarm-off-sleep") {
        alarm(0);
        signal(SIGALRM, SIG_IGN);
        sleep(60);
    }
    if (what == "exit") std::exit(own_status());
    if (what == "_exit") _exit(own_status());
    if (what == "kill") raise(SIGKILL);
    if (what == "spin") { volatile unsigned long n = 0; for (;;) n = n + 1; }
    if (what == "allocate") {
        std::vector<char> big(std::size_t(256) << 20, 'x');
        static volatile char sink = big[12345];
        (void)sink;
    }
    if (what == "limits") {
        std::ifstream in("/proc/self/limits");
        std::ofstream out(std::getenv("SANDBOX_TEST_OUT"));
        out << in.rdbuf();
    }
    return &project;
}
