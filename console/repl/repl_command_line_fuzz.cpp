// Any byte sequence goes through every reader of command lines without an exception:
// normalising, tokenizing, parsing, both binders and the strict reader. Half of the
// inputs are mapped onto the bytes these readers care about, so that quotes, dashes,
// equals signs and dots meet often.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "console/repl/command_args.hpp"
#include "console/repl/line_parser.hpp"
#include "console/repl/repl.hpp"
#include "console/repl/strict_parser.hpp"

using namespace ze::console::repl;

namespace {

struct fixture {
    fixture() {
        auto& c = engine.command("c <a> [b...]");
        for (const char* flags : {"-f, --force", "-o, --output <file>", "--color [when]", "--no-cache", "---", "<v>"})
            c.options.emplace_back(flags, "", nullptr);
        command = engine.commands.back();
        auto& r = engine.command("r");
        r.argv_mode = true;
        raw = engine.commands.back();
    }
    repl engine;
    std::shared_ptr<command_builder> command;
    std::shared_ptr<command_builder> raw;
};

void check_text_result(const value& v) {
    // A rejection is a text that starts with a line feed and two spaces.
    if (const auto* text = std::get_if<std::string>(&v.data()->base()); text != nullptr && text->rfind("\n  ", 0) != 0)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fixture f;
    std::string line(reinterpret_cast<const char*>(data), size);
    if (size > 0 && data[0] % 2 == 0) {
        static const char alphabet[] = "-=-='\"` .a1\\\n\tx/?ebF";
        for (char& c : line) c = alphabet[static_cast<unsigned char>(c) % (sizeof alphabet - 1)];
    }

    // Each input takes one road, chosen by its second byte, so every road is walked often
    // within the smoke run's time.
    const unsigned road = size > 1 ? data[1] % 4 : 0;
    const auto words = line_parser::tokenize(detail::normalize_pairs(line));
    const auto& command = road % 2 == 0 ? *f.command : *f.raw;
    if (road == 0) {
        line_parser::options options;
        options.boolean_names = {"a", "force"};
        options.string_names = {"s", "x"};
        (void)line_parser::parse(words, options);
        options.all_booleans = true;
        (void)line_parser::parse(line_parser::tokenize(line), options);
    }
    if (road < 2) check_text_result(utilities::build_command_args(line, command, nullptr, road == 0));
    else check_text_result(utilities::build_command_args(words, command, nullptr));
    check_text_result(strict::parse(strict::split(line).words, command));
    return 0;
}
