// What the compiler writes about a fetched dependency's sources, as it reaches the console.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/journal.hpp"
#include "core/text/utf8.hpp"
#include "tests/support/file_text.hpp"
#include "tests/support/require_peer.hpp"
#include "tests/support/scoped_environment.hpp"
#include "tests/support/scratch_directory.hpp"
#include "tests/support/shell_command.hpp"
#include "ze/pm/journal/console_journal_serializer.hpp"
#include "ze/pm/toolchain_driver.hpp"

namespace {

namespace fs = std::filesystem;

// The console's lines, as pelk would print them on standard error.
struct console_capture : ze::core::log::journal_serializer {
    explicit console_capture(std::string& into) : into(into) {}
    void write(const ze::core::log::journal_entry& entry, std::ostream&) const override {
        std::ostringstream line;
        console.write(entry, line);
        std::lock_guard lock(mutex);
        into += line.str();
    }
    std::string& into;
    ze::pm::console_journal_serializer console;
    mutable std::mutex mutex;
};

struct discard : ze::core::log::journal_serializer {
    void write(const ze::core::log::journal_entry&, std::ostream&) const override {}
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A byte that a terminal would obey: C0 but the line feed, DEL, a C1 control, or a byte
// that is no UTF-8 (a stray 0x9B starts a control sequence on some terminals).
bool obeyed_byte_in(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            if ((c < 0x20 && c != '\n') || c == 0x7F) return true;
            ++i;
            continue;
        }
        const ze::core::text::utf8_sequence sequence = ze::core::text::utf8_at(text.substr(i));
        if (sequence.what != ze::core::text::utf8_sequence::kind::character) return true;
        if (ze::core::text::is_c1_control(text.substr(i, sequence.length))) return true;
        i += sequence.length;
    }
    return false;
}

// A dependency's sources: an error on a line whose comment holds escape sequences, a
// #warning that does, a file whose name holds a line break and a fake error line, and a
// #line directive that names a file "error: ...".
TEST(toolchain_driver_output, a_tools_output_is_shown_never_obeyed) {
    PELK_REQUIRE_PEER(ze::test::have_program("c++"), "g++");
    ze::test::scoped_environment confinement("PELK_CONFINEMENT", "off");
    const ze::test::scratch_directory scratch{"pelk-tool-output"};
    const fs::path project = scratch.path() / "dep";
    const std::string fake_name = "src/a\nerror: fake.cpp";
    ze::test::write_file(project / "src/lib.cpp",
                         "int lib() { return missing; } // A \x1b]0;pwned\x07 B \x1b[2J C \xc2\x9b" "1m\n");
    ze::test::write_file(project / "src/warn.cpp", "#warning \x1b]0;pwned\x07 careful \x1b[2J\nint w() { return 0; }\n");
    ze::test::write_file(project / fake_name, "int f() { return nothing; }\n");
    ze::test::write_file(project / "src/line.cpp", "#line 1 \"x\\nerror: fake line\"\nint g() { return none; }\n");

    ze::pm::toolchain_driver driver;
    driver.toolchain.name = "g++";
    driver.toolchain.compiler_executable = "c++";
    driver.jobs = 4;
    ze::pm::build_layout layout;
    layout.project_directory = project;
    layout.build_directory = scratch.path() / ".pelk" / "build" / "dep";
    layout.objects_directory = layout.build_directory / "objects";
    layout.workspace_directory = scratch.path();
    driver.layout = layout;
    ze::pm::target_descriptor target;
    target.name = "dep";
    target.type = "static-library";
    target.sources = {"src/lib.cpp", "src/warn.cpp", fake_name, "src/line.cpp"};

    std::string console;
    ze::core::log::journal::set_serializer(std::make_shared<console_capture>(console));
    ze::core::log::journal::min_level().store(2);
    const int status = driver.compile(target).first;
    ze::core::log::journal::set_serializer(std::make_shared<discard>());

    EXPECT_EQ(status, 1) << console;
    EXPECT_FALSE(obeyed_byte_in(console)) << console;
    const std::string at = project.string() + "/src/";
    // The tool's lines keep their structure, with what they quote shown.
    EXPECT_NE(console.find(at + "lib.cpp:1:20: error: "), std::string::npos) << console;
    EXPECT_NE(console.find("// A ?]0;pwned? B ?[2J C ?1m"), std::string::npos) << console;
    EXPECT_NE(console.find("\nwarning: " + at + "warn.cpp:1:2: warning: #warning ?]0;pwned? careful ?[2J"),
              std::string::npos)
        << console;
    EXPECT_NE(console.find("\n" + at + "a?error: fake.cpp:1:"), std::string::npos) << console;
    EXPECT_NE(console.find("\n  error: fake line:1:"), std::string::npos) << console;
    // Every line that starts as pelk's own is pelk's own.
    for (const std::string& line : lines_of(console)) {
        EXPECT_FALSE(line.starts_with("error: fake")) << line;
        if (line.starts_with("error: ")) {
            EXPECT_TRUE(line.starts_with("error: c++ ")) << line;
        }
        if (line.starts_with("warning: ")) {
            EXPECT_TRUE(line.starts_with("warning: " + at)) << line;
        }
        if (line.starts_with("debug: ")) {
            EXPECT_TRUE(line.starts_with("debug: c++ ")) << line;
        }
    }
}

}  // namespace
