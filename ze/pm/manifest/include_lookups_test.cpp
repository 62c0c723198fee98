#include "ze/pm/manifest/include_lookups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/scratch_directory.hpp"

namespace {

namespace fs = std::filesystem;
using ze::pm::detail::include_directive;
using ze::pm::detail::include_lookups;
using ze::test::scratch_directory;

// "q:name" for a quoted name, "a:name" for an angled one, "n" before either for a
// search that goes on (include_next), "?" and the macro's identifier for a name made by a
// macro, and "=" after a macro defined as a header's name.
std::vector<std::string> spelled(const std::string& text) {
    std::vector<std::string> out;
    const auto name = [](const include_directive& each) {
        return each.computed ? "?" + each.name : std::string(each.next ? "n" : "") + (each.quoted ? "q:" : "a:") + each.name;
    };
    for (const include_directive& each : include_lookups::directives(text)) out.push_back(name(each));
    for (const include_lookups::macro& each : include_lookups::macros(text)) out.push_back(each.identifier + "=" + name(each.value));
    return out;
}

TEST(include_lookups, reads_the_names_the_preprocessor_asks_for) {
    const struct {
        const char* what;
        std::string text;
        std::vector<std::string> names;
    } cases[] = {
        {"includes of both kinds", "#include <vector>\n#include \"local.hpp\"\n", {"a:vector", "q:local.hpp"}},
        {"blanks, comments and %: before and inside the directive",
         "  #  include /* c */ <a.h>\n\t%:include\"b.h\"\n/* one */ # /* two */ include <c.h>\n",
         {"a:a.h", "q:b.h", "a:c.h"}},
        {"a directive after a comment that began on an earlier line", "/* one\n two */ #include \"d.h\"\n", {"q:d.h"}},
        {"a directive continued on the next line", "#include \\\n  \"e.h\"\n#inc\\\nlude <f.h>\n", {"q:e.h", "a:f.h"}},
        {"__has_include in #if, #elif and a macro",
         "#if __has_include(\"conf/local.hpp\")\n#elif defined(X) && __has_include ( <sys/x.h> )\n#endif\n"
         "#define HAS_Y __has_include(<y.h>)\n",
         {"q:conf/local.hpp", "a:sys/x.h", "a:y.h"}},
        {"the next ones", "#include_next <stdlib.h>\n#if __has_include_next(\"z.h\")\n#endif\n",
         {"na:stdlib.h", "nq:z.h"}},
        {"names made by macros", "#include HEADER // chosen\n#if __has_include(NAME)\n#endif\n#include MAKE(x)\n",
         {"?HEADER", "?NAME", "?"}},
        {"macros defined as a header's name, and others",
         "#define CONFIG \"config.hpp\"\n#  define SYSTEM <sys/config.h> // system\n#define CALL(x) \"x.h\"\n"
         "#define NUMBER 1\n#define SPLIT \\\n  \"split.h\"\n",
         {"CONFIG=q:config.hpp", "SYSTEM=a:sys/config.h", "SPLIT=q:split.h"}},
        {"no name asked: __has_include tested or named alone", "#ifdef __has_include\n#if defined(__has_include)\n#endif\n", {}},
        {"a name once however often it is asked", "#include \"x.h\"\n#if __has_include(\"x.h\")\n#endif\n#include \"x.h\"\n",
         {"q:x.h"}},
        {"not a directive: # after code, in a line comment", "int a; # include <no.h>\n// #include <no2.h>\n", {}},
        {"a raw string holding quotes and comment marks, then a directive",
         "auto s = R\"x(\" /* )\" #include <no.h>)x\";\n#include <yes.h>\n", {"a:yes.h"}},
        {"a raw string never closed hides nothing after its line", "auto s = R\"(never closed\n#include <after.h>\n",
         {"a:after.h"}},
        {"literals with quotes and digit separators leave the line's end alone",
         "char c = '\"'; int n = 1'000'000;\n#include <after.h>\n", {"a:after.h"}},
        {"..", "#include \"../common/defs.hpp\"\n", {"q:../common/defs.hpp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(spelled(c.text), c.names);
    }
}

// A text cut anywhere (inside a directive, a literal, a raw string, a comment) is read
// to its end and no further.
TEST(include_lookups, a_text_cut_anywhere_is_read_within_its_bounds) {
    const std::string text =
        "#include <a.h>\n# include_next \"b.h\" // c\n#define M \"m.h\"\n#define F(x) <x>\n#if __has_include ( <c.h> )\n"
        "auto r = R\"d(x)d\"; char q = '\\''; int n = 1'0e+5; /* c */\n%:include M\n__has_include_next(\"z\")\\\n";
    for (std::size_t size = 0; size <= text.size(); ++size) {
        SCOPED_TRACE(size);
        const std::string cut = text.substr(0, size);
        include_lookups::directives(cut);
        include_lookups::macros(cut);
    }
    EXPECT_EQ(spelled(text), (std::vector<std::string>{"a:a.h", "nq:b.h", "a:c.h", "?M", "nq:z", "M=q:m.h"}));
}

class include_tree : public ::testing::Test {
protected:
    void file(const std::string& relative, const std::string& text = "") {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }
    include_lookups::result lookups(const std::vector<std::string>& read) {
        std::vector<include_lookups::source> sources;
        for (const std::string& relative : read) {
            std::ifstream in(root / relative);
            sources.push_back({root / relative, std::string(std::istreambuf_iterator<char>(in), {})});
        }
        return include_lookups::of(sources, order);
    }
    bool probed(const include_lookups::result& result, const std::string& relative) {
        return std::find(result.probes.begin(), result.probes.end(), root / relative) != result.probes.end();
    }

    scratch_directory scratch{"pelk-lookups"};
    const fs::path root = scratch.path();
    include_lookups::search_order order{{root / "headers"}, {root / "system"}, {}, {}};
};

// Each lookup of a name, up to the directory where it is found, or in all of them when it
// isn't; nothing else.
TEST_F(include_tree, every_lookup_up_to_where_the_name_is_found) {
    fs::create_directories(root / "headers");
    fs::create_directories(root / "system");
    file("app/conf/base.hpp", "#if __has_include(\"local.hpp\")\n#endif\n");
    file("common/defs.hpp", "#if __has_include(\"local.hpp\")\n#endif\n");
    file("headers/api.hpp", "#include <string>\n");
    file("system/string");
    file("app/package.cpp",
         "#include <api.hpp>\n#include \"conf/base.hpp\"\n#include \"../common/defs.hpp\"\n"
         "#if __has_include(\"conf/local.hpp\")\n#endif\n");
    file("app/notes.txt");
    const include_lookups::result result =
        lookups({"app/package.cpp", "app/conf/base.hpp", "app/../common/defs.hpp", "headers/api.hpp"});

    const struct {
        std::string path;
        bool probed;
    } cases[] = {
        // Angled: the -I directories, then the system's, up to the first that has it.
        {"headers/api.hpp", true},
        {"system/api.hpp", false},
        {"headers/string", true},
        {"system/string", true},
        // Quoted: first beside the file that asks, through "..": found there, no further.
        {"app/conf/base.hpp", true},
        {"headers/conf/base.hpp", false},
        {"app/../common/defs.hpp", true},
        // Asked and not found: everywhere, in a directory that is there and one that isn't.
        {"app/conf/local.hpp", true},
        {"headers/conf/local.hpp", true},
        {"system/conf/local.hpp", true},
        {"app/conf/conf/local.hpp", false},
        // Asked from the deeper header and from the one reached through "..": beside each.
        {"app/conf/local.hpp", true},
        {"app/../common/local.hpp", true},
        {"headers/local.hpp", true},
        {"system/local.hpp", true},
        {"app/local.hpp", false},
        // Names nothing asks for.
        {"app/notes.txt", false},
        {"app/package.cpp", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(probed(result, c.path), c.probed);
    }
    EXPECT_TRUE(result.searched_whole.empty());
}

// A directory is no file: the lookup goes on past it. #include_next looks everywhere.
// A name made by a macro is what the macro is defined as; one that can't be told leaves
// the directories it could be searched in to be followed whole.
TEST_F(include_tree, directories_next_lookups_and_names_made_by_macros) {
    fs::create_directories(root / "headers/stdlib.h");
    file("system/stdlib.h", "#include_next <stdlib.h>\n");
    file("app/package.cpp", "#include <stdlib.h>\n");
    include_lookups::result result = lookups({"app/package.cpp", "system/stdlib.h"});
    EXPECT_TRUE(probed(result, "headers/stdlib.h"));
    EXPECT_TRUE(probed(result, "system/stdlib.h"));
    EXPECT_TRUE(result.searched_whole.empty());

    file("app/package.cpp", "#include MAKE(chosen)\n");
    result = lookups({"app/package.cpp"});
    EXPECT_TRUE(result.probes.empty());
    // Every directory below them too: the name may reach into one (MAKE(x) <sub/x.h>).
    EXPECT_EQ(result.searched_whole,
              (std::vector<fs::path>{root / "app", root / "headers", root / "headers/stdlib.h", root / "system"}));

    // A macro defined as a header's name, in any file of the compile, is what it asks for.
    file("app/config.hpp", "#define CONFIG \"conf/local.hpp\"\n");
    file("app/package.cpp", "#include \"config.hpp\"\n#if __has_include(CONFIG)\n#endif\n");
    result = lookups({"app/package.cpp", "app/config.hpp"});
    EXPECT_TRUE(result.searched_whole.empty());
    EXPECT_TRUE(probed(result, "app/conf/local.hpp"));
    EXPECT_TRUE(probed(result, "system/conf/local.hpp"));
}

// Names made by macros in each shape the preprocessor takes: what the macro stands for is
// looked up exactly, or, where a definition can't be told, every directory the name may be
// searched in is followed whole, those below it included.
TEST_F(include_tree, each_shape_of_a_name_made_by_a_macro_is_followed) {
    fs::create_directories(root / "headers/sub");
    fs::create_directories(root / "app/sub");
    fs::create_directories(root / "system");
    const struct {
        const char* shape;
        std::string text;
        std::vector<std::string> probed;   // looked up exactly
        std::vector<std::string> followed; // among the directories followed whole; none when empty
    } cases[] = {
        {"a function-like macro into a directory that is there", "#define H(x) <sub/x.hpp>\n#include H(cfg)\n",
         {},
         {"headers/sub", "system"}},
        {"the same through quotes", "#define Q(x) #x\n#include Q(sub/cfg.hpp)\n", {}, {"app/sub", "headers/sub"}},
        {"a macro standing for another", "#define A B\n#define B \"cfg.hpp\"\n#include A\n",
         {"app/cfg.hpp", "headers/cfg.hpp", "system/cfg.hpp"},
         {}},
        {"a macro inside the angle brackets of another", "#define DIR sub\n#define H <DIR/cfg.hpp>\n#include H\n",
         {},
         {"headers/sub"}},
        {"a header's name in a branch, something else in the other",
         "#if 0\n#define C \"cfg.hpp\"\n#else\n#define C MAKE(b)\n#endif\n#include C\n",
         {"app/cfg.hpp", "headers/cfg.hpp"},
         {"app/sub", "headers/sub"}},
        {"a macro defined nowhere the compile read", "#include NOWHERE\n", {}, {"app/sub", "headers/sub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        file("app/package.cpp", c.text);
        const include_lookups::result result = lookups({"app/package.cpp"});
        for (const std::string& path : c.probed) EXPECT_TRUE(probed(result, path)) << path;
        for (const std::string& path : c.followed) {
            EXPECT_NE(std::find(result.searched_whole.begin(), result.searched_whole.end(), root / path),
                      result.searched_whole.end())
                << path;
        }
        if (c.followed.empty()) {
            EXPECT_TRUE(result.searched_whole.empty());
        }
    }
}

// pelk's state directory, which every build writes below, is never followed whole: not
// below the project's root, nor below a searched directory of a workspace further up, nor
// a nested workspace's. What the search order names inside it (a dependency's installed
// headers) is followed as any searched directory is, and a lookup there is a lookup.
TEST_F(include_tree, a_name_made_by_a_macro_never_follows_pelks_state_directory) {
    for (const char* directory : {"app/.pelk/descriptors", "app/.pelk/build/app/objects", "app/sub",
                                  "app/member/.pelk/build", "headers/.pelk", "system"}) {
        fs::create_directories(root / directory);
    }
    file("app/.pelk/sysroot/usr/include/dep/dep.hpp");
    file("app/.pelk/sysroot/usr/include/dep/detail/impl.hpp");
    order.directories = {root / "headers", root / "app/.pelk/sysroot/usr/include"};
    file("app/package.cpp", "#define Q(x) #x\n#include Q(cfg.hpp)\n#include <dep/dep.hpp>\n");
    const include_lookups::result result = lookups({"app/package.cpp"});
    const auto followed = [&](const std::string& relative) {
        return std::find(result.searched_whole.begin(), result.searched_whole.end(), root / relative) !=
               result.searched_whole.end();
    };
    for (const char* directory : {"app", "app/sub", "app/member", "headers", "system",
                                  "app/.pelk/sysroot/usr/include", "app/.pelk/sysroot/usr/include/dep",
                                  "app/.pelk/sysroot/usr/include/dep/detail"}) {
        EXPECT_TRUE(followed(directory)) << directory;
    }
    for (const fs::path& directory : result.searched_whole) {
        const fs::path inside = directory.lexically_relative(root / "app/.pelk/sysroot/usr/include");
        const bool in_sysroot_headers = !inside.empty() && *inside.begin() != "..";
        for (const fs::path& part : directory) {
            if (part == ".pelk") {
                EXPECT_TRUE(in_sysroot_headers) << directory;
            }
        }
        EXPECT_NE(directory.filename(), ".pelk") << directory;
    }
    EXPECT_TRUE(probed(result, "app/.pelk/sysroot/usr/include/dep/dep.hpp"));

    // Named as a searched directory itself, the state directory is not followed either.
    order.directories = {root / "app/.pelk"};
    EXPECT_EQ(lookups({"app/package.cpp"}).searched_whole,
              (std::vector<fs::path>{root / "app", root / "app/member", root / "app/sub", root / "system"}));
}

// A directory the compiler names but leaves out for not being there is looked in for
// every name: one made later (a generated headers directory) may be searched first.
TEST_F(include_tree, directories_that_are_not_there_are_looked_in_too) {
    file("headers/cfg.hpp");
    file("app/package.cpp", "#include <cfg.hpp>\n#include \"local.hpp\"\n");
    file("app/local.hpp");
    order.absent = {root / "gen"};
    const include_lookups::result result = lookups({"app/package.cpp", "app/local.hpp"});
    EXPECT_TRUE(probed(result, "gen/cfg.hpp"));
    EXPECT_TRUE(probed(result, "gen/local.hpp"));
    EXPECT_TRUE(probed(result, "headers/cfg.hpp"));
    EXPECT_FALSE(probed(result, "system/cfg.hpp"));
}

// What a compiler run with -v says of its order, GCC's words and clang's alike.
TEST(include_lookups, reads_the_order_a_compiler_says_it_searches) {
    const std::string said =
        "gcc version 12.2.0 (Debian 12.2.0-14)\n"
        "ignoring nonexistent directory \"/usr/local/include/x86_64-linux-gnu\"\n"
        "ignoring duplicate directory \"/usr/include\"\n"
        "ignoring nonexistent directory \"/w/gen\"\n"
        "#include \"...\" search starts here:\n"
        " /w/quoted\n"
        "#include <...> search starts here:\n"
        " /w/inc\n"
        " /usr/lib/gcc/x86_64-linux-gnu/12/include\n"
        " /Library/Frameworks (framework directory)\n"
        " /usr/include\n"
        "End of search list.\n"
        " /not/a/directory\n";
    const include_lookups::search_order order = include_lookups::listed(said);
    EXPECT_EQ(order.quoted, (std::vector<fs::path>{"/w/quoted"}));
    EXPECT_EQ(order.directories, (std::vector<fs::path>{"/w/inc", "/usr/lib/gcc/x86_64-linux-gnu/12/include",
                                                        "/Library/Frameworks", "/usr/include"}));
    EXPECT_EQ(order.absent, (std::vector<fs::path>{"/usr/local/include/x86_64-linux-gnu", "/w/gen"}));
    EXPECT_TRUE(order.system.empty());
    // Cut anywhere: read within its bounds.
    for (std::size_t size = 0; size <= said.size(); ++size) include_lookups::listed(said.substr(0, size));
}

// A ".." goes back from where a link leads, as the kernel walks the path, not from the
// link's own name.
TEST_F(include_tree, a_path_through_a_link_goes_back_from_where_the_link_leads) {
    file("apps/common/defs.hpp");
    fs::create_directories(root / "apps/x");
    fs::create_directories(root / "w");
    fs::create_directory_symlink(root / "apps/x", root / "w/member");
    const fs::path canonical_root = fs::canonical(root);
    EXPECT_EQ(include_lookups::resolved(root / "w/member/../common/defs.hpp"), canonical_root / "apps/common/defs.hpp");
    EXPECT_EQ(include_lookups::resolved(root / "w/./member/defs.hpp"), root / "w/member/defs.hpp");
}

// The links a path is reached through, as the kernel walks it: a file's link, a
// directory's, one whose target goes through another link (relative or absolute), one
// before a "..", and none past a link that leads nowhere or in a circle.
TEST_F(include_tree, the_links_a_path_is_reached_through) {
    const fs::path real = fs::canonical(root);
    file("headers/a.hpp");
    file("confA/sub/x.hpp");
    fs::create_symlink("a.hpp", root / "headers/cfg.hpp");
    fs::create_directory_symlink("confA", root / "conf");
    fs::create_directory_symlink(real / "conf", root / "outer");
    fs::create_symlink("../../headers/cfg.hpp", root / "confA/sub/chained.hpp");
    fs::create_symlink("nowhere", root / "headers/dangling.hpp");
    fs::create_symlink("loop2", root / "headers/loop1");
    fs::create_symlink("loop1", root / "headers/loop2");
    const struct {
        std::string path;
        std::vector<fs::path> links;
    } cases[] = {
        {"headers/a.hpp", {}},
        {"headers/cfg.hpp", {real / "headers/cfg.hpp"}},
        {"conf/sub/x.hpp", {real / "conf"}},
        {"outer/sub/x.hpp", {real / "outer", real / "conf"}},
        {"conf/sub/chained.hpp", {real / "conf", real / "confA/sub/chained.hpp", real / "headers/cfg.hpp"}},
        {"conf/../headers/cfg.hpp", {real / "conf", real / "headers/cfg.hpp"}},
        {"headers/dangling.hpp", {real / "headers/dangling.hpp"}},
        {"missing/a.hpp", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(include_lookups::links_along(real / c.path), c.links);
    }
    EXPECT_LE(include_lookups::links_along(real / "headers/loop1").size(), 41u);
    EXPECT_TRUE(include_lookups::links_along("relative/a.hpp").empty());
}

}  // namespace
