/*
 * Starts commands as child processes for the end-to-end tests, and prepares and reads the files
 * they work on. Everything that starts a process goes through run, which builds the environment,
 * spawns the child on three pipes, serves them in one poll loop and returns both outputs with a
 * shell-like status. run_pelk puts the installed program's path before the arguments, and
 * project_run supplies options that keep the caller's own settings out. PELK_E2E_PREFIX must be
 * set before anything that needs the installed tree. Calls share no data, but each run ignores
 * SIGPIPE in the whole process while it serves its pipes.
 */
#include "tests/e2e/e2e.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace pelk::e2e {

namespace fs = std::filesystem;

fs::path prefix() {
    const char* value = std::getenv("PELK_E2E_PREFIX");
    // An empty value counts as unset, as it would otherwise give the relative path bin/pelk.
    if (value == nullptr || *value == '\0') throw std::runtime_error("PELK_E2E_PREFIX is not set");
    return value;
}

temp_dir::temp_dir() {
    std::string pattern = (fs::temp_directory_path() / "pelk-e2e-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's, so it needs a buffer of its own that can be
    // changed.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // Resolved, so that the tests can compare it with paths a program prints after following
    // symlinks.
    path_ = fs::canonical(pattern);
}

temp_dir::~temp_dir() {
    // A destructor must not throw, so a failed removal is dropped.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

run_options project_run(const fs::path& directory) {
    run_options options;
    options.directory = directory;
    options.unset = {"PELK_LOG_FORMAT", "PELK_BUILD_JOBS", "PELK_VERBOSE", "PELK_NO_HOOKS", "PELK_HELD_WORKSPACE"};
    options.set = {{"PELK_INDEX", "off"}};
    return options;
}

run_result run(const std::vector<std::string>& argv, const run_options& options) {
    std::map<std::string, std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text(*entry);
        // Splits at the first equals sign only, as a value may hold more: A=b=c gives the name A
        // and the value b=c.
        auto equals = text.find('=');
        if (equals != std::string::npos) environment[text.substr(0, equals)] = text.substr(equals + 1);
    }
    // Removal comes before setting, so a name in both lists ends up set.
    for (const auto& name : options.unset) environment.erase(name);
    for (const auto& [name, value] : options.set) environment[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : environment) env_text.push_back(name + "=" + value);
    std::vector<char*> env_pointers;
    // Pointers are taken only once all the strings are in place; a vector that grows moves its
    // strings and would leave earlier pointers dangling.
    for (auto& text : env_text) env_pointers.push_back(text.data());
    env_pointers.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> arg_pointers;
    for (auto& text : args) arg_pointers.push_back(text.data());
    arg_pointers.push_back(nullptr);

    int in[2], out[2], err[2];
    // Close-on-exec keeps these ends out of children that other threads spawn meanwhile. A stray
    // copy of a write end would hold back the end of file that the loop below waits for. The dup2
    // actions clear the flag on the child's 0, 1 and 2.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // Spawned rather than forked: a fork copies the driver's page tables for every command
    // the tests run.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (!options.directory.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    sigset_t defaults;
    sigemptyset(&defaults);
    // An ignored signal stays ignored across exec, and a run in another thread may be ignoring
    // SIGPIPE just now. The child gets the default back; the list has no effect without the flag
    // set below.
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    // A bare name is looked up in the command's own PATH, as execvp in the child did (posix_spawnp
    // would search ours).
    std::string program = args.front();
    bool found = true;
    if (program.find('/') == std::string::npos) {
        found = false;
        const auto path = environment.find("PATH");
        std::istringstream directories(path == environment.end() ? std::string("/usr/bin:/bin") : path->second);
        for (std::string directory; std::getline(directories, directory, ':');) {
            // An empty entry in PATH means the current directory, so ":/bin" searches "." first.
            fs::path candidate = fs::path(directory.empty() ? "." : directory) / program;
            // The child changes directory before it executes, so a relative entry has to be tried
            // from there and not from this process's directory.
            if (candidate.is_relative() && !options.directory.empty()) candidate = options.directory / candidate;
            std::error_code ignored;
            // Directories pass the X_OK test too, hence the check for a regular file.
            if (fs::is_regular_file(candidate, ignored) && access(candidate.c_str(), X_OK) == 0) {
                program = candidate.string();
                found = true;
                break;
            }
        }
    }
    pid_t pid = -1;
    const int spawn_error =
        found ? posix_spawn(&pid, program.c_str(), &actions, &attributes, arg_pointers.data(), env_pointers.data())
              : ENOENT;
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawn_error != 0) {
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // As a shell says it: 127 for a program not found, 126 for one that can't run or a
        // directory it can't start in.
        std::error_code ignored;
        const bool in_directory = options.directory.empty() || fs::is_directory(options.directory, ignored);
        run_result failed;
        // ENOENT may also mean that the working directory is missing, so 127 is given only when
        // that directory exists.
        failed.status = spawn_error == ENOENT && in_directory ? 127 : 126;
        return failed;
    }
    // This process must give up the child's ends: while it held a write end itself, the reads
    // below would never see the end of the output.
    close(in[0]);
    close(out[1]);
    close(err[1]);

    run_result result;
    std::size_t written = 0;
    int input_fd = in[1];
    if (options.input.empty()) {
        // With no input, closing at once lets a child that reads its standard input see the end of
        // it.
        close(input_fd);
        input_fd = -1;
    } else {
        // poll promises room for some bytes, not for all. A blocking write of a large input could
        // stall here while the child stalls on a full output pipe, and neither would move again.
        fcntl(input_fd, F_SETFL, O_NONBLOCK);
    }
    struct sigaction ignore {}, previous{};
    ignore.sa_handler = SIG_IGN;
    // A child may exit without reading all its input; the write then fails with EPIPE instead of
    // killing the test program.
    sigaction(SIGPIPE, &ignore, &previous);
    bool out_open = true, err_open = true;
    char buffer[65536];
    while (out_open || err_open) {
        // poll skips negative descriptors and reports nothing for them, so closed streams keep
        // their places in the array.
        pollfd fds[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0},
                         {input_fd, POLLOUT, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].revents == 0) continue;
            ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                (k == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (k == 0 ? out_open : err_open) = false;
            }
        }
        if (input_fd >= 0 && fds[2].revents != 0) {
            ssize_t n = write(input_fd, options.input.data() + written, options.input.size() - written);
            // A write may take only a part: of 100000 bytes, 65536 taken leaves 34464 for a later
            // round.
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 || written == options.input.size()) {
                close(input_fd);
                input_fd = -1;
            }
        }
    }
    // The loop ends when both outputs have closed, even if input is still left over.
    if (input_fd >= 0) close(input_fd);
    sigaction(SIGPIPE, &previous, nullptr);
    close(out[0]);
    close(err[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by signal 9 gives 137, as a shell would report it.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::string pelk_path() { return (prefix() / "bin" / "pelk").string(); }

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line: "a\nb\n" gives two lines, and so does "a\nb".
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

void write_toolchain_compiled_by(const fs::path& directory, const std::string& name, const fs::path& compiler) {
    std::string toolchain = read_file(prefix() / "share/pelk/toolchains/g++/toolchain.json");
    // The 5 covers g++ with its quotes. If either text is not in the installed file, find returns
    // npos and replace throws, so a changed toolchain file can't go unnoticed.
    toolchain.replace(toolchain.find("\"g++\""), 5, "\"" + name + "\"");
    const std::string installed = "\"compiler_executable\": \"/usr/bin/c++\"";
    toolchain.replace(toolchain.find(installed), installed.size(), "\"compiler_executable\": \"" + compiler.string() + "\"");
    write_file(directory / name / "toolchain.json", toolchain);
}

std::string rows_joined(std::string captured) {
    // Removes the newline and the two spaces after it, so "ab\n  cd" becomes "abcd".
    for (std::size_t at; (at = captured.find("\n  ")) != std::string::npos;) captured.erase(at, 3);
    return captured;
}

bool bubblewrap_works() {
    // Tries the namespaces for real, as bwrap may be installed where the kernel refuses them. If
    // it is not installed, run gives 127 and the answer is false too.
    return run({"bwrap", "--unshare-user", "--unshare-net", "--ro-bind", "/", "/", "true"}).status == 0;
}

std::optional<user_account> unprivileged_account() {
    const passwd* entry = ::getpwnam("nobody");
    if (entry == nullptr || entry->pw_uid == 0) return std::nullopt;
    return user_account{entry->pw_uid, entry->pw_gid};
}

std::vector<std::string> as_account(const user_account& user) {
    // These words go in front of a command. Without --clear-groups it would keep the caller's
    // supplementary groups and what they may access.
    return {"setpriv", "--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid), "--clear-groups"};
}

fs::path prefix_copy_for_others(const fs::path& directory) {
    fs::remove_all(directory);
    fs::copy(prefix(), directory, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    // What the owner may do, everyone may: read what it may read, run what it may run.
    const auto open_to_all = [](const fs::path& path) {
        // Owner rights 0700 become 0755 and 0600 become 0644; write permission is never passed on.
        const fs::perms owner = fs::status(path).permissions() & fs::perms::owner_all;
        fs::perms all = fs::perms::none;
        if ((owner & fs::perms::owner_read) != fs::perms::none) all |= fs::perms::group_read | fs::perms::others_read;
        if ((owner & fs::perms::owner_exec) != fs::perms::none) all |= fs::perms::group_exec | fs::perms::others_exec;
        fs::permissions(path, all, fs::perm_options::add);
    };
    // The iterator below visits only what is inside the directory, not the directory itself.
    open_to_all(directory);
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        // Setting permissions follows a symlink, which could change a file outside the copy.
        if (!entry.is_symlink()) open_to_all(entry.path());
    }
    return directory;
}

run_result run_pelk(const std::vector<std::string>& arguments, const run_options& options) {
    std::vector<std::string> argv{pelk_path()};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run(argv, options);
}

void write_file(const fs::path& path, const std::string& text) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << text;
    // Text may still sit in the stream's buffer, and the destructor would hide a failure to write
    // it out.
    if (!file.flush()) throw std::runtime_error("couldn't write " + path.string());
}

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("couldn't read " + path.string());
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

}  // namespace pelk::e2e
