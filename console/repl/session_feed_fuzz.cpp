// Terminal input of any kind fed to a session showing its command line: keys are decoded,
// edited and drawn without crashing or reading out of bounds, and the frames' cursor
// bookkeeping stays inside the drawn block.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "console/repl/repl.hpp"

namespace {

struct fixture {
    fixture() {
        s.guarded([&] {
            s.on_output = [](std::string_view) {};
            s.ui.screen.ansi = true;
            s.window_columns = 17;
            s.window_rows = 4;  // many a frame taller than the window: redrawn in part
        });
    }
    ze::console::repl::repl engine;
    ze::console::repl::session& s = engine.local;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture f;
    auto& s = f.s;
    s.guarded([&] {
        s.ui.typeahead.clear();
        if (s.ui.attached == nullptr) s.ui.attach(&f.engine);
        // A submitted line is dropped: what is exercised is the editing and drawing.
        if (!s.ui.active) s.ui.prompt_command_line("$ ", [](ze::console::repl::value) {});
        if (s.ui.input().size() > 256) s.ui.input("");  // keeps each run's frames short
    });
    s.feed(std::string_view(reinterpret_cast<const char*>(data), size));
    s.guarded([&] {
        const auto& screen = s.ui.screen;
        if (screen.rows != 0 && screen.cursor_row >= screen.rows) std::abort();
    });
    return 0;
}
