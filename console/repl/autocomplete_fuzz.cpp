// Any typed line and cursor completes without reading past the line, answers exactly once,
// and what completion writes reads back as the word it stands for; shown names carry no
// control byte.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "console/repl/autocomplete.hpp"
#include "core/text/printable.hpp"
#include "console/repl/repl.hpp"

using namespace ze::console::repl;

namespace {

// The engine is static and the initialiser of registered runs on the first call alone, so later
// inputs reuse the same commands instead of registering their names again.
std::vector<std::shared_ptr<command_builder>> commands() {
    static repl engine;
    static const bool registered = [] {
        auto& build = engine.command("build [directory]");
        build.options.emplace_back("-j, --jobs <n>", "", nullptr);
        build.options.emplace_back("--kind <kind>", "", detail::adapt_autocomplete(std::vector<std::string>{"a b", "a\\c"}));
        build.autocomplete = detail::adapt_autocomplete(
            std::vector<std::string>{"my dir/", "it's", "x\x1b]2;t\x07", "sub/", "sub/deeper/", "\xc2\x9b"});
        engine.command("dependency add").add_alias("dep a");
        engine.command("dependency list");
        engine.command("[words...]", {}, {.catch_all = true});
        return true;
    }();
    (void)registered;
    std::lock_guard lock(engine.commands_mutex);
    return engine.commands;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    // An even first byte maps the text onto letters, blanks, quotes and control bytes that often
    // form registered names; an odd one leaves the bytes raw.
    if (size > 0 && data[0] % 2 == 0) {
        static const char alphabet[] = "bdeilmsuy -|/\\'\"\x1b\t~.jk";
        for (char& c : text) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    }
    // The remainder runs from 0 to size + 1, so the cursor may also lie one past the end: with 4
    // bytes it is 0 to 5.
    const std::uint64_t cursor = size > 1 ? data[1] % (size + 2) : size;
    int answers = 0;
    autocomplete::exec(text, cursor, commands(), [&](value, bool) { ++answers; });
    // The count is read as soon as exec returns, so the answer has to come during the call; the
    // fixed candidate lists registered above do answer at once.
    if (answers != 1) std::abort();

    if (autocomplete::detail::unquote_word(autocomplete::detail::quote_word(text)) != text) std::abort();
    for (unsigned char c : ze::core::text::printable(text)) {
        if (c < 0x20 || c == 0x7F) std::abort();
    }
    (void)utilities::prettify_array({text, text.substr(0, size / 2)}, size % 30);
    return 0;
}
