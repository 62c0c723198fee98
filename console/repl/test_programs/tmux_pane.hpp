#pragma once
// A tmux server of its own with one pane running a command, for tests of the session
// library in a real terminal; and waiting for a condition with a generous deadline.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "tests/support/file_text.hpp"
#include "tests/support/shell_command.hpp"

namespace ze::test {

// Waits far beyond what a loaded machine needs: a wait ends as soon as the condition holds,
// and a test that expects something not to happen names its own, shorter, limit. Looks at
// once, then at intervals growing from 10 ms to a tenth of a second: a look may start
// processes (a capture of the pane's screen starts a shell and a tmux client), and looking
// every 20 ms through a wait of seconds took a third to a half of a core from what the
// test waited for.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::chrono::milliseconds pause(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(100));
    }
    return condition();
}

// Whether the terminal settings a program's wrapper saved (stty -a) before it, in
// directory/before, equal those after it, in directory/after. The window size is not
// compared: a test may have changed it.
inline bool terminal_restored(const std::filesystem::path& directory) {
    const auto flags = [](const std::string& stty) { return stty.substr(std::min(stty.find('\n'), stty.size())); };
    // stty may still be writing "after" when it appears: compare until it is complete.
    return eventually([&] {
        if (!std::filesystem::exists(directory / "after")) return false;
        const std::string after = read_file(directory / "after");
        return !after.empty() && after.back() == '\n' && flags(after) == flags(read_file(directory / "before"));
    });
}

class tmux_pane {
public:
    // The command may not hold single quotes.
    explicit tmux_pane(const std::string& command, int columns = 80, int rows = 24) {
        static int counter = 0;
        socket_ = "pelk-repl-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        const auto started = run_shell("env -i PATH=\"$PATH\" HOME=/tmp LC_ALL=C.UTF-8 tmux -f /dev/null -L " +
                                       socket_ + " new-session -d -x " + std::to_string(columns) + " -y " +
                                       std::to_string(rows) + " '" + command + "'");
        if (started.status != 0) throw std::runtime_error("tmux: " + started.output);
    }
    ~tmux_pane() { tmux("kill-server"); }
    tmux_pane(const tmux_pane&) = delete;
    tmux_pane& operator=(const tmux_pane&) = delete;

    std::string tmux(const std::string& arguments) const { return run_shell("tmux -L " + socket_ + " " + arguments).output; }
    void keys(const std::string& keys) const { tmux("send-keys -t 0 " + keys); }
    // Sends the text as it is, not as key names.
    void text(const std::string& text) const { tmux("send-keys -t 0 -l '" + text + "'"); }
    std::string screen() const { return tmux("capture-pane -p -t 0"); }
    // (cursor_x, cursor_y)
    std::pair<int, int> cursor() const {
        const std::string shown = tmux("display -p -t 0 '#{cursor_x} #{cursor_y}'");
        const auto blank = shown.find(' ');
        if (blank == std::string::npos) return {-1, -1};
        return {std::stoi(shown.substr(0, blank)), std::stoi(shown.substr(blank + 1))};
    }
    // The pane's terminal device, as /dev/pts/N.
    std::string tty() const {
        std::string tty = tmux("display -p -t 0 '#{pane_tty}'");
        while (!tty.empty() && tty.back() == '\n') tty.pop_back();
        return tty;
    }
    std::string stty() const { return run_shell("stty -F " + tty() + " -a").output; }
    bool shows(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
        return eventually([&] { return screen().find(text) != std::string::npos; }, limit);
    }

private:
    std::string socket_;
};

}  // namespace ze::test
