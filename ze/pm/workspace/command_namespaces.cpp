#include "ze/pm/workspace/command_namespaces.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <linux/keyctl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/process/child_process.hpp"

namespace ze::pm {
namespace {

// One line of /proc/self/mountinfo.
struct mount_line {
    int id = 0;
    int parent = 0;
    std::string device;  // major:minor
    std::string point;
    std::string options;  // of the mount: ro, nosuid, ...
    std::string type;
    std::string super_options;  // of the file system: mode=..., ...
};

// The kernel writes blanks, tabs, newlines and backslashes of a path as \ooo.
std::string unescaped(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            const std::string digits = text.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                out += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

std::vector<mount_line> mounts() {
    std::vector<mount_line> lines;
    std::ifstream in("/proc/self/mountinfo");
    for (std::string text; std::getline(in, text);) {
        std::istringstream words(text);
        mount_line line;
        std::string root;
        words >> line.id >> line.parent >> line.device >> root >> line.point >> line.options;
        std::string word;
        while (words >> word && word != "-") {
        }
        words >> line.type >> word >> line.super_options;
        if (!words && line.type.empty()) continue;
        line.point = unescaped(line.point);
        lines.push_back(std::move(line));
    }
    return lines;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

bool has_word(const std::string& options, const char* word) {
    for (const auto& each : split(options, ',')) {
        if (each == word) return true;
    }
    return false;
}

// The mount flags that a mount's own options name.
unsigned long flags_of(const std::string& options) {
    unsigned long flags = 0;
    if (has_word(options, "nosuid")) flags |= MS_NOSUID;
    if (has_word(options, "nodev")) flags |= MS_NODEV;
    if (has_word(options, "noexec")) flags |= MS_NOEXEC;
    return flags;
}

// Of a file system's options, those that make a new one alike: its modes (the sizes
// and owners bubblewrap doesn't set; owners would be read in another user namespace).
std::string data_of(const std::string& super_options) {
    std::string data;
    for (const auto& each : split(super_options, ',')) {
        if (each.rfind("mode=", 0) != 0 && each.rfind("ptmxmode=", 0) != 0) continue;
        if (!data.empty()) data += ',';
        data += each;
    }
    return data;
}

// The mount that shows at the path: the last one placed there.
const mount_line* topmost(const std::vector<mount_line>& lines, const std::string& point) {
    const mount_line* found = nullptr;
    for (const auto& line : lines) {
        if (line.point == point && (found == nullptr || line.parent == found->id)) found = &line;
    }
    return found;
}

using step = command_namespaces::step;

// The entries of a fresh file system as bubblewrap filled it, parents first; the mount
// points among them (another device) are made as such, and not entered.
void list_entries(const std::string& directory, dev_t device, std::vector<step>& steps) {
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(listing);
    for (const auto& name : names) {
        const std::string path = directory + "/" + name;
        struct stat status {};
        if (::lstat(path.c_str(), &status) != 0) continue;
        step made{};
        made.path = path;
        made.mode = status.st_mode & 07777;
        if (S_ISLNK(status.st_mode)) {
            char target[4096];
            const ssize_t size = ::readlink(path.c_str(), target, sizeof target);
            if (size < 0 || static_cast<std::size_t>(size) >= sizeof target) continue;
            made.what = step::link;
            made.text.assign(target, static_cast<std::size_t>(size));
            steps.push_back(std::move(made));
        } else if (S_ISDIR(status.st_mode)) {
            made.what = step::directory;
            steps.push_back(std::move(made));
            if (status.st_dev == device) list_entries(path, device, steps);
        } else {
            made.what = step::file;
            steps.push_back(std::move(made));
        }
    }
}

// Makes the file system at the path anew, and puts back what the sandbox mounted below
// it: the same part of the new one (bubblewrap's read-only covers of /proc), a terminal
// file system of its own, or a copy of what was bound there, taken before. The new one
// goes over the old, which no path reaches any more: taking the old one away would cost
// each command a wait for the kernel's readers (and where bubblewrap ran as a user, its
// mounts are locked to the sandbox's user namespace).
bool renew(const std::vector<mount_line>& lines, const char* point, const char* type, std::vector<step>& before,
           std::vector<step>& steps, int& slots) {
    const mount_line* top = topmost(lines, point);
    if (top == nullptr || top->type != type) return false;
    step fresh{};
    fresh.what = step::fresh;
    fresh.path = point;
    fresh.text = std::string(type) + '\0' + data_of(top->super_options);
    fresh.flags = flags_of(top->options) | (has_word(top->options, "ro") ? MS_RDONLY : 0);
    steps.push_back(fresh);
    if (std::string(type) != "proc") {
        struct stat status {};
        if (::stat(point, &status) != 0) return false;
        list_entries(point, status.st_dev, steps);
    }
    const bool files_here = std::string(type) != "proc";
    for (const auto& placed_first : lines) {
        if (placed_first.parent != top->id) continue;
        // What shows there: a mount placed over another at the same place (bubblewrap
        // covers parts of /proc itself, and the prefix covers them again) hides it.
        const mount_line& line = *topmost(lines, placed_first.point);
        // Where an earlier mount is covered by a later one, its place is below that one's
        // and the survey never saw it: made as it was, a directory or a file.
        if (files_here) {
            for (std::size_t slash = line.point.find('/', std::strlen(point) + 1); slash != std::string::npos;
                 slash = line.point.find('/', slash + 1)) {
                step made{};
                made.what = step::directory;
                made.path = line.point.substr(0, slash);
                made.mode = 0755;
                steps.push_back(std::move(made));
            }
            struct stat status {};
            step made{};
            made.what = ::stat(line.point.c_str(), &status) == 0 && !S_ISDIR(status.st_mode) ? step::file : step::directory;
            made.path = line.point;
            made.mode = made.what == step::file ? 0644 : 0755;
            steps.push_back(std::move(made));
        }
        step placed{};
        placed.path = line.point;
        placed.flags = flags_of(line.options);
        if (line.type == "devpts") {
            placed.what = step::terminals;
            placed.text = "newinstance";
            if (const std::string data = data_of(line.super_options); !data.empty()) placed.text += "," + data;
            steps.push_back(std::move(placed));
            continue;
        }
        if (line.device == top->device) {
            placed.what = step::bind_self;
            steps.push_back(placed);
        } else {
            step remember{};
            remember.what = step::remember;
            remember.path = line.point;
            remember.flags = AT_RECURSIVE;
            remember.slot = slots++;
            before.push_back(remember);
            placed.what = step::attach;
            placed.slot = remember.slot;
            steps.push_back(placed);
        }
        if (has_word(line.options, "ro")) {
            step read_only{};
            read_only.what = step::read_only;
            read_only.path = line.point;
            read_only.flags = placed.flags;
            steps.push_back(std::move(read_only));
        }
    }
    return true;
}

// A record on the report pipe: which stage failed and why.
struct report {
    char stage;
    int error;
};

[[noreturn]] void fail(int channel, char stage, int error) {
    const report sent{stage, error};
    [[maybe_unused]] const ssize_t written = ::write(channel, &sent, sizeof sent);
    ::_exit(stage == command_namespaces::exec_failed ? 127 : 1);
}

// Leaves the command no capability, nor a way to gain one by executing a program.
int drop_capabilities() {
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
    if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) return errno;
    for (int capability = 0; ::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) >= 0; ++capability) {
        if (::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return errno;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
    if (::syscall(SYS_capset, &header, none) != 0) return errno;
    return 0;
}

// The steps, in the first process of the new namespaces; 0 or the error of the first
// that failed.
int make_alone(const std::vector<step>& steps, std::vector<int>& slots) {
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
    for (const auto& each : steps) {
        const char* path = each.path.c_str();
        int result = 0;
        switch (each.what) {
            case step::remember: {
                const int copy = static_cast<int>(::syscall(SYS_open_tree, AT_FDCWD, path,
                                                            OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | each.flags));
                slots[static_cast<std::size_t>(each.slot)] = copy;
                result = copy < 0 ? -1 : 0;
                break;
            }
            case step::fresh: {
                const char* type = each.text.c_str();
                const char* data = type + std::strlen(type) + 1;
                result = ::mount(type, path, type, each.flags, *data != '\0' ? data : nullptr);
                break;
            }
            // A place made for a mount may have been made already.
            case step::directory:
                result = ::mkdir(path, 0700);
                if (result == 0) result = ::chmod(path, each.mode);
                if (result != 0 && errno == EEXIST) result = 0;
                break;
            case step::link:
                result = ::symlink(each.text.c_str(), path);
                break;
            case step::file: {
                const int made = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                result = made < 0 ? -1 : ::fchmod(made, each.mode);
                if (made >= 0) ::close(made);
                if (result != 0 && errno == EEXIST) result = 0;
                break;
            }
            case step::attach:
                result = static_cast<int>(::syscall(SYS_move_mount, slots[static_cast<std::size_t>(each.slot)], "",
                                                    AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH));
                break;
            case step::bind_self:
                result = ::mount(path, path, nullptr, MS_BIND | MS_REC, nullptr);
                break;
            case step::read_only:
                result = ::mount(nullptr, path, nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | each.flags, nullptr);
                break;
            case step::terminals:
                result = ::mount("devpts", path, "devpts", each.flags, each.text.c_str());
                break;
        }
        if (result != 0) return errno != 0 ? errno : EINVAL;
    }
    for (int& slot : slots) {
        if (slot >= 0) ::close(slot);
        slot = -1;
    }
    return 0;
}

// The command, in the second process: a session of its own, the signal mask it is due,
// no capability; then each attempt in turn.
[[noreturn]] void run_command(const std::vector<command_namespaces::attempt>& attempts, const sigset_t& mask,
                              int channel) {
    if (::setsid() < 0) fail(channel, command_namespaces::isolation_failed, errno);
    if (const int error = command_namespaces::own_session_keyring(); error != 0) {
        fail(channel, command_namespaces::isolation_failed, error);
    }
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    if (const int error = drop_capabilities(); error != 0) fail(channel, command_namespaces::isolation_failed, error);
    if (attempts.empty()) ::_exit(0);
    const int here = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    int error = ENOENT;
    for (const auto& each : attempts) {
        if (!each.directory.empty() && ::chdir(each.directory.c_str()) != 0) {
            error = errno;
            continue;
        }
        if (each.path) {
            ::setenv("PATH", each.path->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
        std::vector<std::string> words = each.argv;
        std::vector<std::string> entries = each.environment;
        const std::vector<char*> argv = core::process::detail::argv_of(words);
        const std::vector<char*> environment = core::process::detail::argv_of(entries);
        ::execvpe(argv[0], argv.data(), environment.data());
        error = errno;
        if (here >= 0) [[maybe_unused]] const int back = ::fchdir(here);
    }
    fail(channel, command_namespaces::exec_failed, error);
}

// The first process of the namespaces: makes them, starts the command and waits for it;
// its exit ends everything else in them.
[[noreturn]] void first_process(const std::vector<step>& steps, int slot_count,
                                const std::vector<command_namespaces::attempt>& attempts, int out, int err,
                                const sigset_t& mask, int channel) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // Nothing in here may look into us (we keep the capabilities the steps need).
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) fail(channel, command_namespaces::isolation_failed, errno);
    // Of the starter's descriptors only the report channel stays, to the exec.
    if (channel > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(channel - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(channel + 1), ~0U, 0U);
    std::vector<int> slots(static_cast<std::size_t>(slot_count), -1);
    if (const int error = make_alone(steps, slots); error != 0) fail(channel, command_namespaces::isolation_failed, error);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0 || ::dup2(null, 0) < 0) fail(channel, command_namespaces::isolation_failed, errno);
    ::close(null);

    const pid_t command = ::fork();
    if (command < 0) fail(channel, command_namespaces::isolation_failed, errno);
    if (command == 0) run_command(attempts, mask, channel);
    ::close(channel);
    for (;;) {
        int status = 0;
        const pid_t ended = ::waitpid(-1, &status, 0);
        if (ended < 0 && errno == EINTR) continue;
        if (ended < 0) ::_exit(1);
        if (ended != command) continue;
        ::_exit(WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status));
    }
}

}  // namespace

int command_namespaces::own_session_keyring() {
    if (::syscall(SYS_keyctl, KEYCTL_JOIN_SESSION_KEYRING, nullptr) >= 0) return 0;
    return errno == ENOSYS || errno == EPERM ? 0 : errno;
}

const std::vector<std::string>& command_namespaces::capabilities_needed() {
    static const std::vector<std::string> names{"CAP_SYS_ADMIN", "CAP_SETPCAP"};
    return names;
}

std::optional<command_namespaces> command_namespaces::survey() {
    const std::vector<mount_line> lines = mounts();
    command_namespaces made;
    std::vector<step> before;
    std::vector<step> steps;
    // In bubblewrap's order, so that the mount table lists them as a sandbox's own does.
    if (!renew(lines, "/proc", "proc", before, steps, made.slots_)) return std::nullopt;
    renew(lines, "/dev", "tmpfs", before, steps, made.slots_);
    renew(lines, "/tmp", "tmpfs", before, steps, made.slots_);
    made.steps_ = std::move(before);
    made.steps_.insert(made.steps_.end(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
    return made;
}

command_namespaces::start_result command_namespaces::start(const std::vector<attempt>& attempts, int out, int err,
                                                           const sigset_t& mask) const {
    return outcome(launch(attempts, out, err, mask));
}

command_namespaces::launched command_namespaces::launch(const std::vector<attempt>& attempts, int out, int err,
                                                        const sigset_t& mask) const {
    launched made;
    int channel[2];
    if (::pipe2(channel, O_CLOEXEC) != 0) {
        made.result.failure = isolation_failed;
        made.result.error = errno;
        return made;
    }
    // Like fork, into new namespaces: the child goes on here, as the first process of
    // its PID namespace. We have one thread, so no lock is held in the copy.
    const pid_t first = static_cast<pid_t>(
        ::syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWUTS | SIGCHLD, nullptr, nullptr,
                  nullptr, 0));
    if (first == 0) {
        ::close(channel[0]);
        first_process(steps_, slots_, attempts, out, err, mask, channel[1]);
    }
    const int error = errno;
    ::close(channel[1]);
    if (first < 0) {
        ::close(channel[0]);
        made.result.failure = isolation_failed;
        made.result.error = error;
        return made;
    }
    made.result.first = first;
    made.report = channel[0];
    return made;
}

command_namespaces::start_result command_namespaces::outcome(launched started) {
    start_result result = started.result;
    if (started.report < 0) return result;
    // A report says what failed; the end of the pipe with none, that the command was
    // executed (the exec closed the last writer).
    report got{};
    ssize_t size = 0;
    while ((size = ::read(started.report, &got, sizeof got)) < 0 && errno == EINTR) {
    }
    ::close(started.report);
    if (size == static_cast<ssize_t>(sizeof got)) {
        result.failure = got.stage;
        result.error = got.error;
    }
    return result;
}

}  // namespace ze::pm
