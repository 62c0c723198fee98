#include "ze/pm/workspace/command_starter.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "core/io/descriptor.hpp"
#include "core/process/child_process.hpp"
#include "ze/pm/workspace/command_namespaces.hpp"

namespace ze::pm {
namespace {

using core::io::descriptor;

void put_u32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::uint32_t get_u32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= std::uint32_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    return value;
}

// The value of NAME in NAME=value entries; nothing when absent.
const std::string* entry_value(const std::vector<std::string>& environment, std::string_view name,
                               std::size_t* position = nullptr) {
    for (std::size_t i = 0; i < environment.size(); ++i) {
        const std::string& entry = environment[i];
        if (entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=') {
            if (position != nullptr) *position = i;
            return &entry;
        }
    }
    return nullptr;
}

void reply(int channel, char kind, std::uint32_t value) {
    std::string bytes(1, kind);
    put_u32(bytes, value);
    [[maybe_unused]] const ssize_t sent = ::send(channel, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// More than any exec takes (arguments and environment): a request this long is refused.
constexpr std::size_t largest_request = std::size_t{64} << 20;

// A command whose request is still arriving.
struct arriving {
    descriptor channel;
    descriptor output;
    descriptor error;
    std::string bytes;
};

class starter {
public:
    starter(int control, const sigset_t& initial_mask, command_namespaces namespaces)
        : control_(control), initial_mask_(initial_mask), namespaces_(std::move(namespaces)) {}

    [[noreturn]] void run(int signals) {
        for (;;) {
            std::vector<pollfd> watched{{control_, POLLIN, 0}, {signals, POLLIN, 0}};
            for (const auto& each : arriving_) watched.push_back({each.channel.get(), POLLIN, 0});
            const std::size_t reports = watched.size();
            for (const auto& each : starting_) watched.push_back({each.started.report, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), -1) < 0) {
                if (errno == EINTR) continue;
                finish(1);
            }
            // Exits first: a command that ended at once is told as started, then ended.
            if (watched[1].revents != 0) take_signals(signals);
            // Newest first, so that removing one leaves the positions of the others.
            for (std::size_t i = watched.size(); i-- > reports;) {
                if (watched[i].revents != 0) start_reported(i - reports);
            }
            for (std::size_t i = reports; i-- > 2;) {
                if (watched[i].revents != 0) read_request(i - 2);
            }
            if (watched[0].revents != 0) take_command();
        }
    }

private:
    [[noreturn]] void finish(int status) {
        // A command's first process takes everything of its namespaces with it.
        for (const auto& [pid, channel] : running_) ::kill(pid, SIGKILL);
        for (const auto& each : starting_) ::kill(each.started.result.first, SIGKILL);
        ::_exit(status);
    }

    void take_signals(int signals) {
        signalfd_siginfo info{};
        while (::read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            if (info.ssi_signo != SIGCHLD) finish(128 + static_cast<int>(info.ssi_signo));
        }
        int status = 0;
        pid_t pid = 0;
        while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
            const auto found = running_.find(pid);
            if (found == running_.end()) {
                for (auto& each : starting_) {
                    if (each.started.result.first == pid) each.ended = status;
                }
                continue;
            }
            reply(found->second.get(), command_starter::exited, static_cast<std::uint32_t>(status));
            running_.erase(found);
        }
    }

    void take_command() {
        char flags = 0;
        alignas(cmsghdr) char space[CMSG_SPACE(4 * sizeof(int))];  // room for one too many, to refuse it
        iovec part{&flags, 1};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = space;
        message.msg_controllen = sizeof space;
        const ssize_t got = ::recvmsg(control_, &message, MSG_CMSG_CLOEXEC);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (got <= 0) finish(0);  // pelk is done with us
        std::vector<descriptor> received;
        for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr; header = CMSG_NXTHDR(&message, header)) {
            if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
            const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd = -1;
                std::memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof fd);
                received.emplace_back(fd);
            }
        }
        if ((message.msg_flags & MSG_CTRUNC) != 0 || received.size() != 3) return;
        arriving request;
        request.channel = std::move(received[0]);
        request.output = std::move(received[1]);
        request.error = std::move(received[2]);
        arriving_.push_back(std::move(request));
    }

    void read_request(std::size_t index) {
        arriving& request = arriving_[index];
        char buffer[65536];
        const ssize_t got = ::read(request.channel.get(), buffer, sizeof buffer);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
        if (got <= 0) {
            arriving_.erase(arriving_.begin() + static_cast<std::ptrdiff_t>(index));
            return;
        }
        request.bytes.append(buffer, static_cast<std::size_t>(got));
        const auto size = command_starter::request::encoded_size(request.bytes);
        if (!size || (request.bytes.size() < *size && *size <= largest_request)) return;
        arriving whole = std::move(request);
        arriving_.erase(arriving_.begin() + static_cast<std::ptrdiff_t>(index));
        // A malformed request gets no reply: pelk then runs the command the old way.
        if (whole.bytes.size() != *size) return;
        if (auto decoded = command_starter::request::decode(whole.bytes)) start(std::move(*decoded), whole);
    }

    // Starts the command as bubblewrap starts the one behind "--": in the caller's
    // working directory when the sandbox shows it, else in HOME, else in "/", with PWD
    // saying which; found through the PATH of its environment; alone in namespaces of
    // its own (see command_namespaces).
    void start(command_starter::request request, arriving& streams) {
        std::string directory = "/";
        const std::string* home = entry_value(request.environment, "HOME");
        if (!request.directory.empty() && ::chdir(request.directory.c_str()) == 0) {
            directory = request.directory;
        } else if (home != nullptr && ::chdir(home->c_str() + 5) == 0) {
            directory = home->substr(5);
        } else if (::chdir("/") != 0) {
            return;
        }
        set(request.environment, "PWD=" + directory);
        request.directory.clear();  // we are there

        // What `env` in front of the command would do is done here, one program fewer to
        // start for each compile; when that fails, env runs and says why, as it would have.
        std::vector<command_namespaces::attempt> attempts;
        if (auto direct = without_env(request)) attempts.push_back(attempt_of(std::move(*direct)));
        attempts.push_back(attempt_of(std::move(request)));
        // How the start went is read once its report arrives: meanwhile the next
        // command can start, as the namespaces, mounts and exec of each take a while.
        starting each;
        each.started = namespaces_.launch(attempts, streams.output.get(), streams.error.get(), initial_mask_);
        each.channel = std::move(streams.channel);
        if (each.started.report < 0) {
            reply(each.channel.get(), command_starter::not_alone, static_cast<std::uint32_t>(each.started.result.error));
            return;
        }
        starting_.push_back(std::move(each));
    }

    // The report of a start is there.
    void start_reported(std::size_t index) {
        starting each = std::move(starting_[index]);
        starting_.erase(starting_.begin() + static_cast<std::ptrdiff_t>(index));
        const auto result = command_namespaces::outcome(each.started);
        if (result.failure != 0) {
            // Its first process ends at once, if it hasn't yet.
            int status = 0;
            while (!each.ended && ::waitpid(result.first, &status, 0) < 0 && errno == EINTR) {
            }
            const char kind = result.failure == command_namespaces::exec_failed ? command_starter::not_executed
                                                                                 : command_starter::not_alone;
            reply(each.channel.get(), kind, static_cast<std::uint32_t>(result.error));
            return;
        }
        reply(each.channel.get(), command_starter::started, 0);
        if (each.ended) {
            reply(each.channel.get(), command_starter::exited, static_cast<std::uint32_t>(*each.ended));
            return;
        }
        running_.emplace(result.first, std::move(each.channel));
    }

    static command_namespaces::attempt attempt_of(command_starter::request request) {
        command_namespaces::attempt made;
        if (const std::string* path = entry_value(request.environment, "PATH")) made.path = path->substr(5);
        made.argv = std::move(request.argv);
        made.environment = std::move(request.environment);
        made.directory = std::move(request.directory);
        return made;
    }

    // NAME=value put in place of the entry of that name, or after the others.
    static void set(std::vector<std::string>& environment, std::string entry) {
        std::size_t at = 0;
        if (entry_value(environment, std::string_view(entry).substr(0, entry.find('=')), &at) != nullptr) {
            environment[at] = std::move(entry);
        } else {
            environment.push_back(std::move(entry));
        }
    }

    // The command of `env [-C DIR] [NAME=value...] COMMAND...`, with DIR as its directory
    // (relative to ours) and the entries set; nothing for anything else env may read
    // otherwise (options, a command with "=" in its name).
    static std::optional<command_starter::request> without_env(const command_starter::request& request) {
        const auto& words = request.argv;
        if (words.empty() || words[0] != "env") return std::nullopt;
        command_starter::request direct;
        std::size_t at = 1;
        if (at < words.size() && words[at] == "-C") {
            if (at + 1 >= words.size() || words[at + 1].empty()) return std::nullopt;
            direct.directory = words[at + 1];
            at += 2;
        }
        direct.environment = request.environment;
        for (; at < words.size() && words[at].find('=') != std::string::npos; ++at) {
            if (words[at].front() == '=') return std::nullopt;
            set(direct.environment, words[at]);
        }
        if (at >= words.size() || words[at].empty() || words[at].front() == '-') return std::nullopt;
        direct.argv.assign(words.begin() + static_cast<std::ptrdiff_t>(at), words.end());
        return direct;
    }

    int control_;
    sigset_t initial_mask_;
    command_namespaces namespaces_;
    // A command whose start is not yet reported.
    struct starting {
        command_namespaces::launched started;
        descriptor channel;
        std::optional<int> ended;  // its first process's status, when reaped meanwhile
    };

    std::vector<arriving> arriving_;
    std::vector<starting> starting_;
    std::map<pid_t, descriptor> running_;  // by the id of each command's first process
};

}  // namespace

std::optional<std::pair<char, std::uint32_t>> command_starter::take_reply(std::string& bytes) {
    if (bytes.size() < reply_size) return std::nullopt;
    const std::pair<char, std::uint32_t> reply{bytes[0], get_u32(bytes, 1)};
    bytes.erase(0, reply_size);
    return reply;
}

std::string command_starter::request::encode() const {
    std::string payload;
    put_u32(payload, static_cast<std::uint32_t>(argv.size()));
    put_u32(payload, static_cast<std::uint32_t>(environment.size()));
    payload.append(directory).push_back('\0');
    for (const auto& word : argv) payload.append(word).push_back('\0');
    for (const auto& entry : environment) payload.append(entry).push_back('\0');
    std::string bytes;
    bytes.reserve(payload.size() + 4);
    put_u32(bytes, static_cast<std::uint32_t>(payload.size()));
    bytes += payload;
    return bytes;
}

std::optional<std::size_t> command_starter::request::encoded_size(std::string_view start) {
    if (start.size() < 4) return std::nullopt;
    return std::size_t{get_u32(start, 0)} + 4;
}

std::optional<command_starter::request> command_starter::request::decode(std::string_view bytes) {
    if (bytes.size() < 12 || encoded_size(bytes) != bytes.size()) return std::nullopt;
    const std::size_t words = get_u32(bytes, 4);
    const std::size_t entries = get_u32(bytes, 8);
    std::size_t at = 12;
    // Each text ends in a NUL; a count that the bytes can't hold is refused before use.
    if (words == 0 || words > bytes.size() || entries > bytes.size()) return std::nullopt;
    const auto next = [&](std::string& text) {
        const std::size_t end = bytes.find('\0', at);
        if (end == std::string_view::npos) return false;
        text.assign(bytes.substr(at, end - at));
        at = end + 1;
        return true;
    };
    request result;
    if (!next(result.directory)) return std::nullopt;
    result.argv.resize(words);
    for (auto& word : result.argv) {
        if (!next(word)) return std::nullopt;
    }
    result.environment.resize(entries);
    for (auto& entry : result.environment) {
        if (!next(entry)) return std::nullopt;
    }
    if (at != bytes.size()) return std::nullopt;
    return result;
}

void command_starter::serve(int control, int program) {
    if (program != control) ::close(program);
    ::fcntl(control, F_SETFD, FD_CLOEXEC);
    // The commands get the signal mask we were started with; ours waits for the signals
    // through a descriptor, and a write to a reader that went away fails instead of
    // ending us.
    sigset_t initial;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &initial);
    sigset_t handled;
    sigemptyset(&handled);
    for (int signal : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&handled, signal);
    sigset_t blocked = handled;
    sigaddset(&blocked, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    const int signals = ::signalfd(-1, &handled, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signals < 0) ::_exit(1);
    // Ready only when a command can be alone here: otherwise pelk gives each its own sandbox.
    auto namespaces = command_namespaces::survey();
    if (!namespaces) ::_exit(1);
    const auto trial = namespaces->start({}, 1, 2, initial);
    int status = -1;
    while (trial.first > 0 && ::waitpid(trial.first, &status, 0) < 0 && errno == EINTR) {
    }
    if (trial.failure != 0 || status != 0) ::_exit(1);
    const char ready = 'R';
    if (::send(control, &ready, 1, MSG_NOSIGNAL) != 1) ::_exit(1);
    starter(control, initial, std::move(*namespaces)).run(signals);
}

void command_starter::serve_if_asked(int argc, char** argv) {
    if (argc != 4 || argv[1] != mode) return;
    int numbers[2] = {-1, -1};
    for (int i = 0; i < 2; ++i) {
        const std::string_view text = argv[2 + i];
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), numbers[i]);
        if (error != std::errc() || end != text.data() + text.size() || numbers[i] < 0) return;
    }
    struct stat control {};
    if (::fstat(numbers[0], &control) != 0 || !S_ISSOCK(control.st_mode)) return;
    serve(numbers[0], numbers[1]);
}

}  // namespace ze::pm
