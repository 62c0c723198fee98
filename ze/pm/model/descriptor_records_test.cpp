// The records of the manifest API: dependency specifications, task names and defaults.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "ze/pm/project_descriptor.hpp"
#include "ze/pm/model/descriptor_test_printers.hpp"

namespace {

using namespace ze::pm;

struct specification_case {
    std::string text;
    const char* scope;
    const char* name;
    const char* constraint;
    const char* indexed_name;
    const char* specification;
};

TEST(dependency_descriptor, specification_texts) {
    // The rows pin down three steps. The whole text is trimmed, the constraint starts at the first
    // of < > = !, and a scope ends at the first slash after a leading "@". So " @acme/json >= 2 "
    // gives acme, json and ">= 2", while "@acme/tools/x" leaves tools/x as the name. Without an
    // operator nothing is cut off: "fmt 10" is all name.
    const specification_case cases[] = {
        {"", "", "", "", "", ""},
        {"   ", "", "", "", "", ""},
        {"fmt", "", "fmt", "", "fmt", "fmt"},
        {"fmt>=10.2", "", "fmt", ">= 10.2", "fmt", "fmt >= 10.2"},
        {"fmt >= 10.2", "", "fmt", ">= 10.2", "fmt", "fmt >= 10.2"},
        {" @acme/json >= 2 ", "acme", "json", ">= 2", "@acme/json", "@acme/json >= 2"},
        {"@acme/json = 1.0", "acme", "json", "= 1.0", "@acme/json", "@acme/json = 1.0"},
        {"@acme", "", "@acme", "", "@acme", "@acme"},
        {"@acme/tools/x", "acme", "tools/x", "", "@acme/tools/x", "@acme/tools/x"},
        {"@/x", "", "x", "", "x", "x"},
        // A name that would read as scoped keeps the empty scope in its written form.
        {"@/@/x", "", "@/x", "", "@/@/x", "@/@/x"},
        {"@/@acme/json >= 2", "", "@acme/json", ">= 2", "@/@acme/json", "@/@acme/json >= 2"},
        {"@/@acme", "", "@acme", "", "@acme", "@acme"},
        // So does a name whose leading blanks the whole text's trimming would take.
        {"@/ x", "", " x", "", "@/ x", "@/ x"},
        {"@/\tx >= 1", "", "\tx", ">= 1", "@/\tx", "@/\tx >= 1"},
        {"json@1.0", "", "json@1.0", "", "json@1.0", "json@1.0"},
        {"json =", "", "json", "=", "json", "json ="},
        {"json !", "", "json", "!", "json", "json !"},
        {"json  <   2.0 ", "", "json", "< 2.0", "json", "json < 2.0"},
        {"json =>1", "", "json", "=> 1", "json", "json => 1"},
        {"fmt 10", "", "fmt 10", "", "fmt 10", "fmt 10"},
        {">= 1.0", "", "", ">= 1.0", "", " >= 1.0"},
        {"\t\r\nfmt\n>=\t1\r", "", "fmt", ">= 1", "fmt", "fmt >= 1"},
        {"\vfmt\f", "", "\vfmt\f", "", "\vfmt\f", "\vfmt\f"},
    };
    for (const auto& c : cases) {
        dependency_descriptor d(c.text);
        EXPECT_EQ(d.scope, c.scope) << "'" << c.text << "'";
        EXPECT_EQ(d.name, c.name) << "'" << c.text << "'";
        EXPECT_EQ(d.constraint, c.constraint) << "'" << c.text << "'";
        // A specification text has no place for a repository or a revision, so both stay empty
        // whatever the row.
        EXPECT_EQ(d.repository, "");
        EXPECT_EQ(d.revision, "");
        EXPECT_EQ(d.indexed_name(), c.indexed_name) << "'" << c.text << "'";
        EXPECT_EQ(d.specification(), c.specification) << "'" << c.text << "'";
        // A plain name's specification text reads back as the same dependency.
        if (!d.name.empty()) {
            // This is why an odd name keeps its "@/": written bare, the name "@/x" would read back
            // as "x".
            EXPECT_EQ(dependency_descriptor(d.specification()), d) << "'" << c.text << "'";
        }
    }
}

TEST(dependency_descriptor, normalize_and_trim) {
    // A text without an operator gets "= " in front, so "1.2" becomes "= 1.2" and "1 2" becomes "=
    // 1 2". An operator run is kept as written, even an odd one, with one blank after it if a
    // version follows: "=>1" becomes "=> 1", but ">=" stays as it is.
    const std::pair<const char*, const char*> normal[] = {
        {"", ""},         {"  ", ""},          {"1.2", "= 1.2"},       {">=1.2", ">= 1.2"},
        {"  <   2.0 ", "< 2.0"}, {"== 3", "== 3"}, {">=", ">="},    {"!1", "! 1"},
        {"=>1", "=> 1"},  {" != 2.0 ", "!= 2.0"}, {"1 2", "= 1 2"},
    };
    for (const auto& [text, expected] : normal) EXPECT_EQ(dependency_descriptor::normalize(text), expected) << text;

    EXPECT_EQ(dependency_descriptor::trim(" \t\r\nx y\n "), "x y");
    // Vertical tab and form feed do not count as blanks, so they stay and shield the spaces next
    // to them.
    EXPECT_EQ(dependency_descriptor::trim("\v x \f"), "\v x \f");
    EXPECT_EQ(dependency_descriptor::trim(" \t "), "");
}

TEST(dependency_descriptor, parts_and_name_set) {
    // The name is trimmed, but the repository and revision are taken exactly as given, blanks
    // included, and neither shows up in the specification text.
    dependency_descriptor repository(" fmt ", "", " ../fmt ", " stable ");
    EXPECT_EQ(repository.name, "fmt");
    EXPECT_EQ(repository.constraint, "");
    EXPECT_EQ(repository.repository, " ../fmt ");
    EXPECT_EQ(repository.revision, " stable ");
    EXPECT_EQ(repository.specification(), "fmt");

    // The name of the parts is taken whole: no constraint is split off it.
    dependency_descriptor parts("@s/x>=1", "2", "", "");
    EXPECT_EQ(parts.scope, "s");
    EXPECT_EQ(parts.name, "x>=1");
    // The constraint argument is normalized too, so a bare "2" comes out as "= 2".
    EXPECT_EQ(parts.constraint, "= 2");

    dependency_descriptor d("@old/x");
    // name_set keeps leading blanks, which the constructor above trims, and it writes scope and
    // name together: a plain name clears the scope left by "@old/x" or "@s/x".
    d.name_set("  x");
    EXPECT_EQ(d.name, "  x");
    EXPECT_EQ(d.scope, "");
    d.name_set("@s/x");
    EXPECT_EQ(d.scope, "s");
    EXPECT_EQ(d.name, "x");
    d.name_set("x");
    EXPECT_EQ(d.scope, "");

    dependency_descriptor moved_from("@a/b >= 1");
    dependency_descriptor moved = std::move(moved_from);
    EXPECT_EQ(moved.indexed_name(), "@a/b");
    // The language promises only that a moved-from std::string is valid, so these checks ask for
    // more: the source must end up empty.
    EXPECT_EQ(moved_from.name, "");
    EXPECT_EQ(moved_from.scope, "");
    EXPECT_EQ(moved_from.constraint, "");
}

TEST(task_descriptor, names) {
    // A name may start with a letter or a digit but not with punctuation, and 64 characters is the
    // upper bound; the refused list below has 65.
    for (const std::string& name : std::vector<std::string>{"build", "0lint", "b", std::string(64, 'a'), "pre_build", "c++.fmt-check", "x_y"}) {
        EXPECT_TRUE(task_descriptor::name_valid(name)) << name;
    }
    for (const std::string& name : std::vector<std::string>{"", std::string(65, 'a'), "_x", "-x", ".x", "+x", "Build", "a b", "a/b", "bUild"}) {
        EXPECT_FALSE(task_descriptor::name_valid(name)) << name;
    }
}

TEST(task_descriptor, hook_stages) {
    // A stage comes out only when "pre_" or "post_" is followed by exactly the name of a stage.
    // "pre_run" yields nothing because run is not among the stages, and "package_post_install"
    // starts with neither prefix.
    const std::pair<const char*, const char*> hooks[] = {
        {"pre_build", "build"},    {"post_publish", "publish"}, {"post_configure", "configure"},
        {"pre_fetch", "fetch"},    {"pre_", ""},                {"pre_run", ""},
        {"prebuild", ""},          {"pre_Build", ""},           {"pre_build ", ""},
        {"package_post_install", ""}, {"post_", ""},            {"", ""},
    };
    for (const auto& [name, stage] : hooks) {
        std::string_view text = name;
        std::string_view result = task_descriptor::hook_stage(text);
        EXPECT_EQ(result, stage) << name;
        // The stage is a view into the name itself.
        if (!result.empty()) {
            // For "pre_build" the view must begin 9 - 5 = 4 characters in, which a view of a
            // copied string would not.
            EXPECT_EQ(result.data(), text.data() + text.size() - result.size()) << name;
        }
    }
    EXPECT_EQ(task_descriptor::stages.front(), "fetch");
    EXPECT_EQ(task_descriptor::stages.back(), "publish");
    EXPECT_EQ(task_descriptor::packaged_hooks[1], "package_pre_remove");
}

TEST(descriptor_records, defaults_copies_and_moves) {
    target_descriptor target;
    EXPECT_EQ(target.type, "executable");
    EXPECT_EQ(target.language, "c++");
    EXPECT_EQ(target.toolchain, "g++");
    EXPECT_TRUE(target.name.empty() && target.sources.empty() && target.variables.empty() && target.data.empty());

    toolchain_descriptor toolchain;
    EXPECT_EQ(toolchain.schema, 6);
    EXPECT_EQ(toolchain.include_directory_prefix, "-I");
    EXPECT_EQ(toolchain.staging_directory, ".pelk/staging");
    EXPECT_EQ(toolchain.system_libraries.size(), 12u);
    EXPECT_EQ(toolchain.system_libraries.back(), "supc++");
    EXPECT_EQ(toolchain.dependency_file_options, (std::vector<std::string>{"-MMD", "-MF"}));
    toolchain_descriptor copy = toolchain;
    EXPECT_EQ(copy, toolchain);

    project_descriptor project;
    EXPECT_EQ(project.schema, descriptor_schema_version);
    EXPECT_TRUE(project.targets.empty());

    target.name = "app";
    target.sources = {"a.cpp"};
    // Inserted as b, then a, to show that variables are ordered by key and not by insertion.
    target.variables["b"] = "2";
    target.variables["a"] = "1";
    EXPECT_EQ(target.variables.begin()->first, "a");
    package_descriptor& package = target;  // a target serves where a package is expected
    EXPECT_EQ(package.name, "app");

    target_descriptor moved = std::move(target);
    EXPECT_EQ(moved.name, "app");
    EXPECT_TRUE(target.name.empty());
    EXPECT_TRUE(target.sources.empty());
    EXPECT_TRUE(target.variables.empty());
}

}  // namespace
