// Prints every key the terminal reader decodes, one per line ("up", "a+ctrl", "b+meta"),
// and every new window size ("resize 60x15"); "q" ends it normally. Its process id goes
// to the file named by its first argument, so that tests can signal it.
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "console/repl/key.hpp"
#include "console/repl/terminal.hpp"

namespace {

void print(const std::string& line) {
    const std::string bytes = line + "\n";
    (void)!::write(1, bytes.data(), bytes.size());
}

std::string label(const ze::console::repl::key& k) {
    std::string text = k.name;
    if (k.ctrl) text += "+ctrl";
    if (k.meta) text += "+meta";
    if (k.shift) text += "+shift";
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) std::ofstream(argv[1]) << ::getpid() << '\n';
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    auto finish = [&] {
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_all();
    };

    ze::console::repl::key_decoder decoder;
    ze::console::repl::impl::posix::terminal terminal;
    terminal.start(
        [&](std::string_view bytes) {
            std::vector<ze::console::repl::key> keys;
            if (bytes.empty()) {
                decoder.silence(keys);
            } else {
                decoder.read(bytes, keys);
            }
            for (const auto& k : keys) {
                if (k.is("q")) return finish();
                if (!k.name.empty()) print(label(k));
            }
        },
        [&](std::uint64_t columns, std::uint64_t rows) {
            print("resize " + std::to_string(columns) + "x" + std::to_string(rows));
        },
        [&] {
            print("end");
            finish();
        },
        [&] { return decoder.wait_ms(); });
    print("ready");
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    lock.unlock();
    terminal.stop();
    return 0;
}
