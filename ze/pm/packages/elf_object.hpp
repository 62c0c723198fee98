#pragma once
// What pelk reads and changes of an ELF object's dynamic section. Its run path
// (DT_RUNPATH, or DT_RPATH) is where the dynamic loader looks first for the shared
// libraries the object needs: a program linked in the build tree finds the workspace's
// libraries through a run path relative to its own directory, and the copy that is
// installed or packed gets, in place, the run path of where it goes. Whether it is a
// shared library decides how a package carries it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ze::pm {

class elf_object {
public:
    // Up to `size` bytes of the object from `offset`; fewer where it ends.
    using reader = std::function<std::string(std::uint64_t offset, std::size_t size)>;
    // Bytes to write over the object's own at an offset.
    struct patch {
        std::uint64_t offset = 0;
        std::string bytes;
    };

    // The object's dynamic section; nothing when it is no ELF object, or one without
    // (linked statically). Throws runtime_exception, naming `what`, when its headers or
    // dynamic section lead outside it or make no sense.
    static std::optional<elf_object> of(const reader& read, const std::string& what);

    // The run path's entries, separated by ':'; nothing when it has none.
    const std::optional<std::string>& run_path() const { return run_path_; }
    // The name the object gives itself (DT_SONAME), which what links it records as the
    // library it needs; nothing when it gives none.
    const std::optional<std::string>& soname() const { return soname_; }
    // A shared library: an object that names itself (DT_SONAME) and is no program (it
    // has no program interpreter).
    bool shared_library() const { return named_ && !interpreted_; }
    // The writes that give the object the run path `text`, which may be no longer than
    // the present one (the string is changed where it lies). An empty text removes the
    // run path entries from the dynamic section. What is left of the old text is
    // overwritten with zeros, so none of it stays in the file. Throws runtime_exception
    // when the text doesn't fit (any text but an empty one, for an object without run
    // path), or when the present one is shared with another string.
    std::vector<patch> run_path_replaced(const std::string& text) const;

    // For files: what `of` reads of the file; nothing for a file that is no ELF object.
    static std::optional<elf_object> of_file(const std::filesystem::path& file);
    // Gives the file the run path that `change` makes of its present one, through a new
    // file that replaces it whole (it may be a hard link to one that keeps its run
    // path); nothing is written when the file has none or `change` leaves it as it is.
    static void run_path_rewrite(const std::filesystem::path& file,
                                 const std::function<std::string(const std::string&)>& change);

    // The run path of an object installed in `installed_in`, from the one it was linked
    // with in `built_in` inside `workspace`: every entry that leads to a directory of
    // the workspace ($ORIGIN standing for `built_in`) is left out, since the workspace is
    // not where the object runs, and in the place of the first of them comes the entry
    // that leads from `installed_in` to `library_directory` ("$ORIGIN/../lib" for a
    // program in bin/, "$ORIGIN" for a library in lib/), where the libraries installed
    // with it lie. Other entries stay as they are. The result is never longer than the
    // text: where the new entry would make it so, it is left out too. The entries of
    // `build_tree_only` (given for the build tree alone) are left out as well; one that
    // names `installed_library_directory`, the lib/ of the prefix the object goes into,
    // counts as one that led into the workspace.
    static std::string installed_run_path(const std::string& text, const std::filesystem::path& built_in,
                                          const std::filesystem::path& workspace,
                                          const std::filesystem::path& installed_in,
                                          const std::filesystem::path& library_directory,
                                          const std::vector<std::string>& build_tree_only = {},
                                          const std::string& installed_library_directory = {});

private:
    struct entry {
        std::uint64_t tag = 0;
        std::uint64_t value = 0;
    };

    std::string encoded(const entry& e) const;

    bool wide_ = true;                  // 64-bit objects
    bool big_ = false;                  // most significant byte first
    bool named_ = false;                // it has a DT_SONAME
    bool interpreted_ = false;          // it has a PT_INTERP
    std::uint64_t dynamic_offset_ = 0;  // where the dynamic table lies in the file
    std::vector<entry> entries_;        // every entry of the table, padding included
    std::uint64_t text_offset_ = 0;     // where the run path's string lies in the file
    bool shared_ = false;               // the string is the tail of another one
    std::optional<std::string> run_path_;
    std::optional<std::string> soname_;
};

}  // namespace ze::pm
