#pragma once
// The POSIX terminal of a session: raw mode on standard input, always given back (at
// exit, on the signals that end or stop the process, and when the program terminates),
// the window size and its changes, and one reader thread that hands input bytes, new
// sizes and the end of input to three callbacks.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string_view>
#include <thread>
#include <utility>

namespace ze::console::repl::impl::posix {

class terminal {
public:
    using data_callback = std::function<void(std::string_view bytes)>;
    using resize_callback = std::function<void(std::uint64_t columns, std::uint64_t rows)>;
    using end_callback = std::function<void()>;
    // How many milliseconds the input may stay silent before on_data is called with no
    // bytes (the reader of a sequence cut short waits that long for its rest); negative
    // when nothing waits.
    using waiting_callback = std::function<int()>;

    terminal() = default;
    ~terminal();
    terminal(const terminal&) = delete;
    terminal& operator=(const terminal&) = delete;

    // Enters or leaves raw mode on standard input; nothing when it is no terminal. The
    // attributes found at the first entry are the ones every exit puts back. Raw mode
    // (not the line input) also asks the terminal to bracket pastes, and every exit from
    // it (a child's turn, a stop, the end) asks it to stop.
    static void raw_mode(bool on);
    // Chosen before the first entry into raw mode: instead of raw mode, the terminal's own
    // line input, for a terminal that can't move the cursor. The terminal echoes and edits
    // the line and hands it over whole; Ctrl-C reaches the reader as the byte 0x03.
    static void line_input(bool on);
    // (columns, rows) of the window: standard output's, else standard input's, else 80 by 24.
    static std::pair<std::uint64_t, std::uint64_t> size();
    // Starts or stops watching window-size changes (SIGWINCH through a self-pipe).
    static void watch_resize(bool on);

    // Stops any reader, takes the callbacks, watches resizes, enters raw mode and starts
    // the reader. Throws std::runtime_error when the reader's wake pipe can't be made.
    void start(data_callback on_data, resize_callback on_resize, end_callback on_end,
               waiting_callback waiting = {});
    // Ends the reader (on_end is not called) and gives the terminal back. On the reader's
    // own thread it only asks; a later stop from another thread completes it.
    void stop();
    // Ends the reader and gives the terminal back so that a child process can use it.
    void suspend();
    // Takes the terminal again after suspend, unless the input has ended.
    void resume();

    // Clears stop_requested, enters raw mode and starts the reader thread.
    void read();
    // The reader thread's body. Every end that stop did not ask for calls on_end once.
    void loop(data_callback& on_data, resize_callback& on_resize, end_callback& on_end);

    std::thread reader;
    data_callback on_data;
    resize_callback on_resize;
    end_callback on_end;
    waiting_callback waiting;
    std::atomic<bool> stop_requested{false};
    std::atomic<bool> ended{false};
    bool suspended = false;
    int wake_read = -1;
    int wake_write = -1;

private:
    bool on_reader_thread() const { return reader.joinable() && reader.get_id() == std::this_thread::get_id(); }
    void wake() const;
};

}  // namespace ze::console::repl::impl::posix
