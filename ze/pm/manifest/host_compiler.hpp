#pragma once
// The C++ compiler manifests are compiled with, as the user names it (PELK_HOST_CXX, else
// CXX, else c++), and what pelk asks it once: the spelling of the language standard it
// knows (a compiler older than the name "c++23" knows it as "c++2b") and the directories
// it searches for headers after the -I ones. The answers are kept per process for the
// compiler found, and the spelling also in the descriptor directory, so that a build that
// evaluates nothing runs no compiler.
#include <filesystem>
#include <string>
#include <vector>

namespace ze::pm::detail {

class host_compiler {
public:
    // The standard's spelling asked for first, and the one of compilers older than it.
    static constexpr const char* standard_word = "-std=c++23";
    static constexpr const char* draft_standard_word = "-std=c++2b";

    // The variable's value as it stands: one word, never split (a path may hold blanks).
    static std::string word();
    // The same, refused when it is a command of several words (a launcher such as ccache,
    // a compiler and options): the message says what to write instead.
    static std::string checked_word();

    // The standard option for the compiler: the spelling it accepts, "-std=c++23" when it
    // takes neither or can't be found (its compile then says why). memo_directory: where
    // the answer is kept between runs; empty for none.
    static std::string standard(const std::string& compiler, const std::filesystem::path& memo_directory);

    // The directories the compiler searches for <...> after the -I ones, in its order,
    // after those it names but leaves out for not being there; none when it can't tell.
    static std::vector<std::filesystem::path> system_directories(const std::string& compiler,
                                                                 const std::string& standard);

    // The options that make the compiler refuse a global named like a library function it
    // calls on its own (GCC only warns, and the plug-in's own calls would then reach the
    // global): none for a compiler that refuses it by itself, or that can't be asked.
    static std::vector<std::string> own_globals_checks(const std::string& compiler, const std::string& standard);
};

}  // namespace ze::pm::detail
