/*
 * Checks the variable table and the expansion against fixed expectations, on paths and text alone:
 * no directory is created or read. The first test sends a table of prefixes through of() with the
 * target that tool() makes. The second gives that target variables of its own, some accepted and
 * some refused. The third calls expand directly with a hand-written map.
 */
#include "ze/pm/packages/install_variables.hpp"

#include <gtest/gtest.h>

#include "ze/pm/model/runtime_exception.hpp"

namespace ze::pm {
namespace {

target_descriptor tool() {
    target_descriptor target;
    target.name = "tool";
    target.version = "1.2.0";
    return target;
}

TEST(install_variables, built_in_directories_for_common_prefixes) {
    struct row {
        std::string prefix;
        std::vector<std::string> values;  // PREFIX BINDIR LIBDIR INCLUDEDIR DATADIR DOCDIR SYSCONFDIR LOCALSTATEDIR
    };
    // Some prefixes differ in little but spelling: "/usr/" keeps its slash and gets its own etc,
    // "/opt/x/../app" counts as /opt/app, and "/optical" shares no more than its first letters
    // with /opt. The empty prefix gives relative directories.
    const std::vector<row> rows = {
        {"/usr/local", {"/usr/local", "/usr/local/bin", "/usr/local/lib", "/usr/local/include", "/usr/local/share",
                        "/usr/local/share/doc/tool", "/usr/local/etc", "/usr/local/var"}},
        {"/usr", {"/usr", "/usr/bin", "/usr/lib", "/usr/include", "/usr/share", "/usr/share/doc/tool", "/etc", "/var"}},
        {"/opt/app", {"/opt/app", "/opt/app/bin", "/opt/app/lib", "/opt/app/include", "/opt/app/share",
                      "/opt/app/share/doc/tool", "/etc/opt/app", "/var/opt/app"}},
        {"/", {"/", "/bin", "/lib", "/include", "/share", "/share/doc/tool", "/etc", "/var"}},
        {"/usr/", {"/usr/", "/usr/bin", "/usr/lib", "/usr/include", "/usr/share", "/usr/share/doc/tool", "/usr/etc",
                   "/usr/var"}},
        {"/opt/", {"/opt/", "/opt/bin", "/opt/lib", "/opt/include", "/opt/share", "/opt/share/doc/tool", "/etc/opt/",
                   "/var/opt/"}},
        {"/opt", {"/opt", "/opt/bin", "/opt/lib", "/opt/include", "/opt/share", "/opt/share/doc/tool", "/etc/opt", "/var/opt"}},
        {"/opt/x/../app", {"/opt/app", "/opt/app/bin", "/opt/app/lib", "/opt/app/include", "/opt/app/share",
                           "/opt/app/share/doc/tool", "/etc/opt/app", "/var/opt/app"}},
        {"/optical", {"/optical", "/optical/bin", "/optical/lib", "/optical/include", "/optical/share",
                      "/optical/share/doc/tool", "/optical/etc", "/optical/var"}},
        {"stage", {"stage", "stage/bin", "stage/lib", "stage/include", "stage/share", "stage/share/doc/tool", "stage/etc",
                   "stage/var"}},
        {"", {"", "bin", "lib", "include", "share", "share/doc/tool", "etc", "var"}},
    };
    // In the order of a row's values, which the loop below pairs by index; a name added here needs
    // a value in each row.
    const std::vector<std::string> names = {"PELK_INSTALL_PREFIX",  "PELK_INSTALL_BINDIR",    "PELK_INSTALL_LIBDIR",
                                            "PELK_INSTALL_INCLUDEDIR", "PELK_INSTALL_DATADIR", "PELK_INSTALL_DOCDIR",
                                            "PELK_INSTALL_SYSCONFDIR", "PELK_INSTALL_LOCALSTATEDIR"};
    for (const auto& r : rows) {
        const auto variables = install_variables::of(tool(), r.prefix);
        for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(variables.at(names[i]), r.values[i]) << r.prefix << " " << names[i];
        EXPECT_EQ(variables.at("PELK_NAME"), "tool");
        EXPECT_EQ(variables.at("PELK_VERSION"), "1.2.0");
        EXPECT_EQ(variables.size(), 10u) << "only the built-in variables for a target without its own";
    }
    target_descriptor unversioned = tool();
    // An empty version keeps its entry, so @PELK_VERSION@ expands to nothing instead of staying in
    // the text.
    unversioned.version.clear();
    EXPECT_EQ(install_variables::of(unversioned, "/usr").at("PELK_VERSION"), "");
}

TEST(install_variables, target_variables_see_only_the_built_in_ones) {
    target_descriptor target = tool();
    // OTHER refers to CONFIG, which isn't in the table that its value is expanded against. The
    // scan gives up on @CONFIG@, then on " and " between the next two '@', and so still reaches
    // @PELK_VERSION@.
    target.variables = {{"CONFIG", "@PELK_INSTALL_SYSCONFDIR@/@PELK_NAME@.conf"},
                        {"OTHER", "@CONFIG@ and @PELK_VERSION@"},
                        {"pelk_debug", "1"},
                        {"DEBUG", "@@"}};
    const auto variables = install_variables::of(target, "/usr/local");
    EXPECT_EQ(variables.at("CONFIG"), "/usr/local/etc/tool.conf");
    EXPECT_EQ(variables.at("OTHER"), "@CONFIG@ and 1.2.0");
    EXPECT_EQ(variables.at("pelk_debug"), "1");
    EXPECT_EQ(variables.at("DEBUG"), "@@");

    // The message names PELK_DEBUG although PELK_ZZZ is written first: the variables are walked in
    // name order, and the first reserved name ends the walk.
    target.variables = {{"PELK_ZZZ", "x"}, {"PELK_DEBUG", "1"}, {"fine", "y"}};
    // Caught by hand because the wording is checked too; if nothing is thrown, FAIL ends the test.
    try {
        install_variables::of(target, "/usr");
        FAIL() << "a PELK_ variable of the target was accepted";
    } catch (const runtime_exception& e) {
        EXPECT_STREQ(e.what(), "The variable PELK_DEBUG of tool: names that start with PELK_ are pelk's");
    }
}

TEST(install_variables, expand_replaces_only_known_well_formed_references) {
    const install_variables::map variables = {{"PELK_NAME", "tool"}, {"PELK_INSTALL_BINDIR", "/usr/local/bin"},
                                              {"A_1", "@PELK_NAME@"}, {"lower", "yes"}};
    // In "@@PELK_NAME@" the first pair encloses an empty name, so one '@' is written out and the
    // second opens the reference. In the last row the text between the first two '@' has a dot and
    // spaces, which makes it no name and leaves the second '@' free to open one.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"@PELK_INSTALL_BINDIR@/tool", "/usr/local/bin/tool"},
        {"", ""},
        {"no references", "no references"},
        {"@@", "@@"},
        {"ends in @", "ends in @"},
        {"a @ b", "a @ b"},
        {"@1ABC@", "@1ABC@"},
        {"@A-B@", "@A-B@"},
        {"@UNKNOWN@", "@UNKNOWN@"},
        {"@UNKNOWN@PELK_NAME@", "@UNKNOWNtool"},
        {"@@PELK_NAME@", "@tool"},
        {"@A_1@", "@PELK_NAME@"},  // values are never scanned again
        {"@lower@@PELK_NAME@", "yestool"},
        {"x@PELK_NAME", "x@PELK_NAME"},
        {"user@example.org and @PELK_NAME@", "user@example.org and tool"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(install_variables::expand(text, variables), expected) << text;
}

}  // namespace
}  // namespace ze::pm
