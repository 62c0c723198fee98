// The session engine's demo program against bash's readline, each in a 120x40
// pseudo-terminal of its own: a paste of 20,000 bytes of words (time until its last byte
// is echoed, bytes written back), then 500 keys typed one at a time (echo delay, median
// and 99th percentile).
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/compiler/inlining_warnings.hpp"

// GCC 12 takes the string copies and concatenations below for overlapping ones.
PELK_GCC12_INLINING_FALSE_POSITIVE("-Wrestrict")

namespace {

using clock_type = std::chrono::steady_clock;

// The results for one program. The byte count covers all output read during the paste, escape
// sequences and redraws included, so it can exceed the 20,000 bytes sent.
struct figures {
    double paste_ms = 0;
    std::size_t paste_written_back = 0;
    double key_median_us = 0;
    double key_p99_us = 0;
};

// Owns a child process and the master side of its terminal. What the child prints is read from the
// master, and what is written there reaches the child as typed keys.
class terminal_peer {
public:
    // The size is handed to forkpty, so the child sees 120x40 from its first instruction and
    // needn't handle a resize.
    explicit terminal_peer(const std::vector<std::string>& argv) {
        winsize size{};
        size.ws_col = 120;
        size.ws_row = 40;
        pid_ = ::forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ < 0) std::perror("forkpty"), std::exit(1);
        if (pid_ == 0) {
            ::setenv("PS1", "demo$ ", 1);
            ::setenv("TERM", "xterm", 1);
            ::setenv("LC_ALL", "C.UTF-8", 1);
            ::unsetenv("NO_COLOR");
            // The pointers refer to the strings in argv, which stay alive until execvp replaces
            // the process. The list must end in a null pointer.
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
    }
    // SIGKILL can't be caught, so the wait that reaps the child doesn't depend on its cooperation.
    ~terminal_peer() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ::close(master_);
    }

    // Reads what is there within the time-out into seen; false at the time-out.
    bool read_some(std::string& seen, int timeout_ms) {
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, timeout_ms) <= 0) return false;
        char buffer[65536];
        const ssize_t got = ::read(master_, buffer, sizeof buffer);
        // A closed terminal or a read error also ends up here, so false means nothing more was
        // read, not only that time ran out.
        if (got <= 0) return false;
        seen.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
    // Output is collected in seen, so a text split over two reads is still found. It returns after
    // 30 seconds at the latest, found or not.
    void wait_for(const std::string& text, std::string& seen) {
        const auto deadline = clock_type::now() + std::chrono::seconds(30);
        while (seen.find(text) == std::string::npos && clock_type::now() < deadline) read_some(seen, 100);
    }
    // Reads until nothing comes for the quiet time.
    void settle(int quiet_ms = 200) {
        // Each read starts the quiet time anew, so this lasts as long as output keeps coming with
        // shorter gaps.
        std::string ignored;
        while (read_some(ignored, quiet_ms)) {
        }
    }
    // Writes everything while reading what comes back, until the marker came back.
    std::size_t paste(const std::string& text, const std::string& marker) {
        std::string seen;
        std::size_t at = 0;
        const auto deadline = clock_type::now() + std::chrono::seconds(60);
        while ((seen.find(marker) == std::string::npos) && clock_type::now() < deadline) {
            // Room for writing is asked for only while text is left; otherwise poll would return
            // at once on a writable terminal and the loop would spin.
            pollfd p{master_, static_cast<short>(POLLIN | (at < text.size() ? POLLOUT : 0)), 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            if ((p.revents & POLLIN) != 0) read_some(seen, 0);
            if ((p.revents & POLLOUT) != 0 && at < text.size()) {
                // Small pieces alternate with reads. Writing all 20,000 bytes first could fill the
                // terminal's buffers in both directions and leave each side waiting for the other.
                // A short write advances by what was taken.
                const ssize_t put = ::write(master_, text.data() + at, std::min<std::size_t>(text.size() - at, 1024));
                if (put > 0) at += static_cast<std::size_t>(put);
            }
        }
        return seen.size();
    }
    void type(const std::string& text) { (void)!::write(master_, text.data(), text.size()); }

private:
    int master_ = -1;
    pid_t pid_ = -1;
};

// Runs one program through both tests. The settle calls between the steps drain late output, so it
// isn't counted in the next measurement.
figures measure(const std::vector<std::string>& argv) {
    figures f;
    terminal_peer peer(argv);
    std::string seen;
    // Both programs are expected to show this prompt; bash takes it from the PS1 set in the child.
    peer.wait_for("demo$ ", seen);
    peer.settle();

    std::string words;
    // Builds "w0 w1 w2 " and so on, cut to 19,992 bytes; the 8 bytes of the marker make it 20,000.
    // The words hold no capitals, so the marker can only match at the end.
    for (int i = 0; words.size() < 20000 - 8; ++i) words += "w" + std::to_string(i % 1000) + " ";
    words.resize(20000 - 8);
    words += "ENDPASTE";
    const auto start = clock_type::now();
    f.paste_written_back = peer.paste(words, "ENDPASTE");
    f.paste_ms = std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    peer.settle();
    peer.type("\x15");  // Ctrl-U
    peer.settle();

    std::vector<double> delays;
    for (int i = 0; i < 500; ++i) {
        // Clears the line at keys 99, 199 and so on, before the clock starts. At most 100 keys
        // stand after the 6-column prompt, so the line never wraps at 120 columns.
        if (i % 100 == 99) {
            peer.type("\x15");
            peer.settle(100);
        }
        const char key = static_cast<char>('a' + i % 26);
        std::string echoed;
        const auto typed = clock_type::now();
        peer.type(std::string(1, key));
        // Ends when the letter comes back, or when nothing arrives for 2 seconds; the delay is
        // recorded in both cases.
        while (echoed.find(key) == std::string::npos && peer.read_some(echoed, 2000)) {
        }
        delays.push_back(std::chrono::duration<double, std::micro>(clock_type::now() - typed).count());
        // Reads the rest of the redraw, so that it isn't taken for the next key's echo.
        peer.settle(5);
    }
    std::sort(delays.begin(), delays.end());
    // With 500 sorted delays these are the entries at index 250 and 495.
    f.key_median_us = delays[delays.size() / 2];
    f.key_p99_us = delays[delays.size() * 99 / 100];
    // Ctrl-U empties the line first, because Ctrl-D means end of input only on an empty one.
    peer.type("\x15\x04");
    return f;
}

}  // namespace

int main() {
    const std::string demo = std::string(PELK_BINARY_DIR) + "/console/repl/test_programs/repl_demo";
    const figures ours = measure({demo});
    // Skipping the startup files keeps a user's own settings from changing the prompt that measure
    // waits for.
    const figures bash = measure({"bash", "--norc", "--noprofile", "-i"});
    std::printf("%-8s %12s %16s %14s %14s\n", "", "paste ms", "bytes written", "key median us", "key p99 us");
    for (const auto& [name, f] : {std::pair{"demo", ours}, std::pair{"bash", bash}})
        std::printf("%-8s %12.1f %16zu %14.0f %14.0f\n", name, f.paste_ms, f.paste_written_back, f.key_median_us,
                    f.key_p99_us);
    // A ratio below 1 means the demo was faster than bash.
    std::printf("demo/bash: paste time %.2fx, key median %.2fx; demo bytes / pasted %.2f\n",
                ours.paste_ms / bash.paste_ms, ours.key_median_us / bash.key_median_us,
                static_cast<double>(ours.paste_written_back) / 20000.0);
    return 0;
}
