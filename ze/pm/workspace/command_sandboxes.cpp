#include "ze/pm/workspace/command_sandboxes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <stdexcept>

#include "core/io/descriptor.hpp"
#include "core/log/journal.hpp"
#include "core/process/child_process.hpp"
#include "core/threading/thread_pool.hpp"
#include "ze/pm/workspace/command_namespaces.hpp"
#include "ze/pm/workspace/command_starter.hpp"

namespace ze::pm {
namespace {

using core::io::descriptor;
using core::log::journal;
using core::log::journal_level;

bool binds_descriptor(const std::string& word) { return word == "--bind-fd" || word == "--ro-bind-fd"; }

// The prefix's words, and after each path it binds what that path is now (device and
// inode): a directory made anew since a sandbox bound the old one needs a sandbox of
// its own, as its command would have had. A directory bound by descriptor is known by
// what the descriptor holds, whatever its number: the commands of one target, each with
// a descriptor of its own for the same directory, share one sandbox.
std::string key_of(const std::vector<std::string>& prefix) {
    std::string key;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        const std::string& word = prefix[i];
        key += word;
        key += '\0';
        if (binds_descriptor(word) && i + 1 < prefix.size()) {
            struct stat status {};
            if (::fstat(std::atoi(prefix[i + 1].c_str()), &status) == 0) {
                key += "fd " + std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
            }
            key += '\0';
            ++i;
            continue;
        }
        if ((word == "--ro-bind-try" || word == "--ro-bind" || word == "--bind") && i + 1 < prefix.size()) {
            struct stat status {};
            if (::stat(prefix[i + 1].c_str(), &status) == 0) {
                key += std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
            }
            key += '\0';
        }
    }
    return key;
}

std::pair<descriptor, descriptor> pipe_pair() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw std::runtime_error("cannot create pipe");
    return {descriptor(ends[0]), descriptor(ends[1])};
}

enum class reading { more, none_now, ended };

// Appends what the descriptor holds now.
reading read_some(int fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) {
            into.append(buffer, static_cast<std::size_t>(got));
            return reading::more;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && errno == EAGAIN ? reading::none_now : reading::ended;
    }
}

}  // namespace

class command_sandboxes::sandbox {
public:
    // Starts bubblewrap with the prefix and the starter behind it; nothing when it can't.
    static std::unique_ptr<sandbox> launch(const std::vector<std::string>& prefix);
    // Waits until the starter is ready; false when the sandbox ended instead.
    bool ready();
    ~sandbox();
    sandbox(const sandbox&) = delete;
    sandbox& operator=(const sandbox&) = delete;

    // What came of a command sent in: it ran (the result is its own), or the sandbox went
    // before it took it, or the command could not be alone in it; nothing ran in the last two.
    enum class outcome { ran, gone, not_alone };
    outcome run(const std::vector<std::string>& command, process_result& result);

private:
    sandbox(core::process::launched child, descriptor control, std::string bwrap)
        : child_(child), control_(std::move(control)), bwrap_(std::move(bwrap)) {}
    // Bubblewrap's status once it has ended; waits for that.
    int ended();

    core::process::launched child_;
    descriptor control_;
    std::string bwrap_;  // the path of bubblewrap, as a sandbox's own start names it
    std::mutex ended_mutex_;
    std::optional<int> status_;
};

std::unique_ptr<command_sandboxes::sandbox> command_sandboxes::sandbox::launch(const std::vector<std::string>& prefix) {
    const auto bwrap = core::process::which(prefix.front());
    if (!bwrap) return nullptr;
    // The starter runs from this descriptor: nothing more is bound for it, so the
    // commands see what they would in a sandbox of their own.
    const descriptor program(::open(starter_program().c_str(), O_RDONLY | O_CLOEXEC));
    if (!program.valid()) return nullptr;
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return nullptr;
    descriptor control(pair[0]);
    const descriptor theirs(pair[1]);
    // The numbers the starter gets them under; sources above 10 are never clobbered by
    // one another, nor taken for a standard stream.
    constexpr int control_number = 3;
    constexpr int program_number = 4;
    const descriptor control_source(::fcntl(theirs.get(), F_DUPFD_CLOEXEC, 10));
    const descriptor program_source(::fcntl(program.get(), F_DUPFD_CLOEXEC, 10));
    if (!control_source.valid() || !program_source.valid()) return nullptr;

    // The starter needs capabilities in the sandbox to give each command namespaces of
    // its own; it gives none of them on. Added after everything the prefix says (which
    // drops every capability), before the "--" that ends it.
    std::vector<std::string> words = prefix;
    for (const auto& capability : command_namespaces::capabilities_needed()) {
        words.insert(words.end() - 1, {"--cap-add", capability});
    }
    words.insert(words.end(), {"/proc/self/fd/" + std::to_string(program_number), std::string(command_starter::mode),
                               std::to_string(control_number), std::to_string(program_number)});
    std::vector<char*> argv = core::process::detail::argv_of(words);
    // The starter passes on its own environment to nothing, but holds none of pelk's secrets either.
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!process_runner::withheld(*entry)) entries.emplace_back(*entry);
    }
    std::vector<char*> environment = core::process::detail::argv_of(entries);
    const descriptor null_opened(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const descriptor null(null_opened.valid() ? ::fcntl(null_opened.get(), F_DUPFD_CLOEXEC, 10) : -1);
    if (!null.valid()) return nullptr;
    // Started as every child is (the signals pelk started with, a group of its own that
    // an interruption and the guardian end, a parent-death signal), with the starter's
    // two descriptors put where it looks for them; dup2 leaves them open across the exec.
    // The directories it binds by descriptor are passed on to bubblewrap, which closes
    // them once bound (their numbers are above 10, clear of the two placed).
    std::vector<int> bound;
    for (std::size_t i = 0; i + 1 < prefix.size(); ++i) {
        if (binds_descriptor(prefix[i])) bound.push_back(std::atoi(prefix[i + 1].c_str()));
    }
    const std::function<void()> place = [&] {
        if (::dup2(control_source.get(), control_number) < 0 || ::dup2(program_source.get(), program_number) < 0) {
            ::_exit(126);
        }
        for (const int fd : bound) {
            if (::fcntl(fd, F_SETFD, 0) != 0) ::_exit(126);
        }
    };
    const std::string bwrap_path = bwrap->string();
    core::process::child_launch how;
    how.program = bwrap_path.c_str();
    how.argv = argv.data();
    how.environment = environment.data();
    how.in = null.get();
    how.out = null.get();
    how.err = null.get();
    how.setup = &place;
    how.standard_descriptors_only = true;
    const core::process::launched child = core::process::launch(how);
    if (child.id < 0) return nullptr;
    return std::unique_ptr<sandbox>(new sandbox(child, std::move(control), bwrap_path));
}

bool command_sandboxes::sandbox::ready() {
    // The starter says so; bubblewrap that fails closes the socket instead.
    char ready = 0;
    ssize_t got = 0;
    while ((got = ::recv(control_.get(), &ready, 1, 0)) < 0 && errno == EINTR) {
    }
    if (got == 1 && ready == 'R') return true;
    control_ = descriptor();
    journal::emit_if(journal_level::debug, "Confined commands each get a sandbox: a shared one ended with {}", ended());
    return false;
}

command_sandboxes::sandbox::~sandbox() {
    // Its control socket closing tells the starter that pelk is done with it.
    control_ = descriptor();
    try {
        ended();
    } catch (...) {
        // Nothing left to wait for.
    }
}

int command_sandboxes::sandbox::ended() {
    const std::lock_guard lock(ended_mutex_);
    if (!status_) {
        status_ = core::process::reap(child_);
    }
    return *status_;
}

command_sandboxes::sandbox::outcome command_sandboxes::sandbox::run(const std::vector<std::string>& command,
                                                                    process_result& result) {
    command_starter::request request;
    // What bubblewrap would take from us: the working directory and the environment.
    if (char* directory = ::getcwd(nullptr, 0)) {
        request.directory = directory;
        std::free(directory);
    }
    request.argv = command;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (!process_runner::withheld(*entry)) request.environment.emplace_back(*entry);
    }

    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("cannot create pipe");
    descriptor channel(ends[0]);
    descriptor remote(ends[1]);
    auto [out, out_remote] = pipe_pair();
    auto [err, err_remote] = pipe_pair();

    // The command's output streams go to the starter with the request's channel; it
    // reads /dev/null, as every command with captured output does.
    unsigned char flags = 0;
    int passed[3] = {remote.get(), out_remote.get(), err_remote.get()};
    const std::size_t count = 3;
    alignas(cmsghdr) char space[CMSG_SPACE(sizeof passed)] = {};
    iovec part{&flags, 1};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = space;
    message.msg_controllen = CMSG_SPACE(count * sizeof(int));
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(count * sizeof(int));
    std::memcpy(CMSG_DATA(header), passed, count * sizeof(int));
    ssize_t sent = 0;
    while ((sent = ::sendmsg(control_.get(), &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    if (sent != 1) return outcome::gone;
    remote = descriptor();
    out_remote = descriptor();
    err_remote = descriptor();

    const std::string bytes = request.encode();
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t written = ::send(channel.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;  // the starter went: the channel's end says so below
        at += static_cast<std::size_t>(written);
    }

    result = process_result{};
    bool started = false;
    std::optional<int> wait_status;
    std::optional<std::pair<char, int>> refused;
    std::string replies;
    bool out_open = true;
    bool err_open = true;
    while (channel.valid() && !wait_status && !refused) {
        pollfd watched[3] = {{channel.get(), POLLIN, 0},
                             {out_open ? out.get() : -1, POLLIN, 0},
                             {err_open ? err.get() : -1, POLLIN, 0}};
        if (::poll(watched, 3, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("cannot wait for child process");
        }
        if (watched[1].revents != 0) out_open = read_some(out.get(), result.out) != reading::ended;
        if (watched[2].revents != 0) err_open = read_some(err.get(), result.err) != reading::ended;
        if (watched[0].revents != 0 && read_some(channel.get(), replies) == reading::ended) channel = descriptor();
        while (const auto reply = command_starter::take_reply(replies)) {
            if (reply->first == command_starter::started) started = true;
            if (reply->first == command_starter::exited) wait_status = static_cast<int>(reply->second);
            if (reply->first == command_starter::not_executed || reply->first == command_starter::not_alone) {
                refused.emplace(reply->first, static_cast<int>(reply->second));
            }
        }
    }
    if (refused && refused->first == command_starter::not_alone) return outcome::not_alone;
    if (refused) {
        // As a sandbox of its own says it: one too large to pass is refused to bubblewrap
        // itself, any other by bubblewrap, of the command behind "--".
        const std::string reason = std::strerror(refused->second);
        result.out.clear();
        if (refused->second == E2BIG) {
            result.status = 126;
            result.err = bwrap_ + ": " + reason + "\n";
        } else {
            result.status = 1;
            result.err = "bwrap: execvp " + command.front() + ": " + reason + "\n";
        }
        return outcome::ran;
    }
    if (!wait_status && !started) return outcome::gone;  // the sandbox went before it took the command

    if (wait_status) {
        // The command and the rest of its session have ended: what they wrote is in the
        // pipes. Whatever left the session is not waited for, as the command's own
        // sandbox would have ended it with the command.
        result.status = core::process::detail::exit_status(*wait_status);
        ::fcntl(out.get(), F_SETFL, O_NONBLOCK);
        ::fcntl(err.get(), F_SETFL, O_NONBLOCK);
    } else {
        // The sandbox ended while the command ran (a signal to bubblewrap, or pelk's
        // end): bubblewrap's status, as from the command's own, and nothing in it lives on.
        result.status = ended();
    }
    while (out_open && read_some(out.get(), result.out) == reading::more) {
    }
    while (err_open && read_some(err.get(), result.err) == reading::more) {
    }
    return outcome::ran;
}

std::shared_ptr<command_sandboxes::sandbox> command_sandboxes::start(const std::vector<std::string>& prefix) {
    // Bubblewrap's --die-with-parent ends it with the thread that started it, not with
    // the process: the sandboxes start on a thread that lives as long as they may.
    auto launched = std::make_shared<std::promise<std::unique_ptr<sandbox>>>();
    std::future<std::unique_ptr<sandbox>> future = launched->get_future();
    {
        const std::lock_guard lock(mutex_);
        if (!launcher_) launcher_ = std::make_unique<core::threading::thread_pool>(1);
        launcher_->submit(
            [&prefix, launched] {
                try {
                    launched->set_value(sandbox::launch(prefix));
                } catch (...) {
                    launched->set_exception(std::current_exception());
                }
            },
            core::threading::task_priority::normal);
    }
    std::shared_ptr<sandbox> made = future.get();
    if (made && !made->ready()) made.reset();
    return made;
}

command_sandboxes::command_sandboxes() = default;

command_sandboxes::~command_sandboxes() {
    std::map<std::string, entry> ending;
    {
        const std::lock_guard lock(mutex_);
        ending.swap(entries_);
    }
}

std::filesystem::path& command_sandboxes::starter_program() {
    static std::filesystem::path program;
    return program;
}

std::optional<process_result> command_sandboxes::run(const std::vector<std::string>& prefix,
                                                     const std::vector<std::string>& command) {
    if (starter_program().empty() || prefix.empty()) return std::nullopt;
    const std::string key = key_of(prefix);
    // A sandbox that went before it took the command (a signal, or the starter killed)
    // is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::shared_ptr<sandbox> chosen = sandbox_for(key, prefix);
        if (!chosen) return std::nullopt;
        process_result result;
        switch (chosen->run(command, result)) {
            case sandbox::outcome::ran:
                return result;
            case sandbox::outcome::not_alone:
                return std::nullopt;  // this one gets a sandbox of its own
            case sandbox::outcome::gone:
                forget(key, chosen);
                break;
        }
    }
    return std::nullopt;
}

std::shared_ptr<command_sandboxes::sandbox> command_sandboxes::sandbox_for(const std::string& key,
                                                                          const std::vector<std::string>& prefix) {
    std::shared_ptr<sandbox> retired;  // ended outside the lock, after it
    std::unique_lock lock(mutex_);
    for (;;) {
        const auto found = entries_.find(key);
        if (found == entries_.end()) break;
        if (found->second.starting) {
            changed_.wait(lock);
            continue;
        }
        found->second.last_use = ++uses_;
        return found->second.running;  // null when it failed to start
    }
    // Room for one more: the least recently used sandbox that no command is in ends.
    if (entries_.size() >= kept) {
        auto oldest = entries_.end();
        for (auto each = entries_.begin(); each != entries_.end(); ++each) {
            const entry& e = each->second;
            if (e.starting || (e.running && e.running.use_count() > 1)) continue;
            if (oldest == entries_.end() || e.last_use < oldest->second.last_use) oldest = each;
        }
        if (oldest != entries_.end()) {
            retired = std::move(oldest->second.running);
            entries_.erase(oldest);
        }
    }
    entries_[key] = entry{};
    lock.unlock();
    retired.reset();
    std::shared_ptr<sandbox> made;
    try {
        made = start(prefix);
    } catch (...) {
        made.reset();
    }
    lock.lock();
    entry& e = entries_[key];
    e.starting = false;
    e.failed = !made;
    e.running = made;
    e.last_use = ++uses_;
    changed_.notify_all();
    return made;
}

void command_sandboxes::forget(const std::string& key, const std::shared_ptr<sandbox>& gone) {
    std::shared_ptr<sandbox> ending;
    {
        const std::lock_guard lock(mutex_);
        const auto found = entries_.find(key);
        if (found == entries_.end() || found->second.running != gone) return;
        ending = std::move(found->second.running);
        entries_.erase(found);
    }
}

}  // namespace ze::pm
