#pragma once
// The widgets that pick among choices: a list moved through with the arrow keys, a list
// answered by row number, checkboxes, and one-letter keys that expand into a list.
#include <cstdint>
#include <string>
#include <vector>

#include "console/repl/prompt_widget.hpp"

namespace ze::console::repl::prompts {

class choices : public prompt_widget {
public:
    // Throws std::invalid_argument when the question has no selectable entry.
    explicit choices(question asked);

    // The entry at a position (an index among the selectable entries).
    const ze::console::repl::choice& choice(std::size_t position) const;
    std::size_t count() const { return selectable.size(); }
    // The rows, or a window of page_size of them that keeps the highlighted row h in view.
    std::string paginate(const std::vector<std::string>& rows, std::size_t h);

    std::vector<std::uint64_t> selectable;
    std::uint64_t first = 0;
    bool first_render = true;

protected:
    static bool is_previous(const key& k) { return k.is("up") || k.is("p", true) || k.is("k"); }
    static bool is_next(const key& k) { return k.is("down") || k.is("n", true) || k.is("j"); }
    static bool is_submit(const key& k) { return k.name == "return" || k.name == "enter"; }
    // The position a digit key 1 to 9 picks, or none.
    std::optional<std::size_t> digit(const key& k) const;
};

class list : public choices {
public:
    explicit list(question asked);
    void on_key(const key& k) override;
    rendering render() override;

    std::uint64_t active = 0;
};

class raw_list : public choices {
public:
    explicit raw_list(question asked);
    void on_key(const key& k) override;
    rendering render() override;

    std::uint64_t default_index = 0;
    std::uint64_t selected = 0;
};

class checkbox : public choices {
public:
    explicit checkbox(question asked);
    void on_key(const key& k) override;
    rendering render() override;
    void toggle(std::size_t position);

    std::uint64_t active = 0;
};

class expand : public choices {
public:
    explicit expand(question asked);
    void on_key(const key& k) override;
    rendering render() override;

    std::uint64_t default_index = 0;
    std::uint64_t selected = 0;
    bool expanded = false;
};

}  // namespace ze::console::repl::prompts
