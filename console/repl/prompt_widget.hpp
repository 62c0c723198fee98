#pragma once
// Questions asked at the terminal and the widgets that ask them: the shared behaviour of
// every widget (accepting an answer through the question's filter and validation, the
// error line, the question line) and the three widgets that read a line of text.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "console/repl/key.hpp"
#include "console/repl/line_editor.hpp"
#include "console/repl/value.hpp"

namespace ze::console::repl {

// One entry of a choice prompt.
struct choice {
    std::string name;                  // the text shown
    ze::console::repl::value value;    // the answer when picked
    std::string short_name;            // what a finished list prompt shows
    std::string key;                   // the entry's key in an expand prompt
    bool checked = false;              // checkbox state
    ze::console::repl::value disabled;  // checkbox: truthy disables; a string is the reason shown
    bool separator = false;            // shown on a line of its own, never picked
};

// One thing to ask.
struct question {
    std::string type;  // "input" (also when empty), "password", "confirm", "list", "rawlist", "checkbox", "expand"
    std::string name;
    std::string message;
    value default_value;
    std::vector<choice> choices;
    std::function<value(const value&)> validate;  // true accepts; a string is the error shown
    std::function<value(const value&)> filter;    // transforms an answer before it is checked
    std::function<bool(const value&)> when;       // false skips the question
    std::uint64_t page_size = 7;
};

// What a widget shows: lines with SGR codes, and where the cursor stands (row, column).
struct rendering {
    std::string text;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> cursor;
};

class prompt_widget {
public:
    explicit prompt_widget(question asked);
    virtual ~prompt_widget() = default;
    prompt_widget(const prompt_widget&) = delete;
    prompt_widget& operator=(const prompt_widget&) = delete;

    virtual void on_key(const key& k) = 0;
    virtual rendering render() = 0;
    virtual std::string line() const { return editor.text; }
    virtual void line(std::string text);
    virtual std::uint64_t cursor() const { return editor.cursor; }
    // A green "?", the message in bold, and the default as a dim hint.
    virtual std::string get_question() const;

    // Accepts the answer through the question's filter and validation, or records why not.
    void finish(value given);
    // Empty, or a line feed and the error after a red ">> ".
    std::string error_suffix() const;

    std::string message;
    question q;
    line_editor editor;
    std::string error;
    value answer;
    bool done = false;

protected:
    // The dim "(default) " hint, while unanswered and when the default is neither undefined nor null.
    std::string default_hint() const;
};

namespace prompts {

class input : public prompt_widget {
public:
    using prompt_widget::prompt_widget;
    void on_key(const key& k) override;
    rendering render() override;
    // The message and the default hint, unstyled: the command line's prompt is shown as it is.
    std::string get_question() const override;
    // How typed text is shown: control characters and bytes that are no UTF-8 (a recalled
    // or completed line may hold them) as U+FFFD, a pasted tab as a blank.
    virtual std::string shown(const std::string& text) const;
    // The same for each line of a text, the line feeds kept.
    std::string shown_lines(const std::string& text) const;
};

class password : public input {
public:
    using input::input;
    std::string get_question() const override { return message; }
    // One "*" per display column.
    std::string shown(const std::string& text) const override;
};

class confirm : public prompt_widget {
public:
    explicit confirm(question asked);
    void on_key(const key& k) override;
    rendering render() override;

    bool default_yes = true;
};

}  // namespace prompts

// The widget for the question's type; throws std::invalid_argument for an unknown type,
// and the choice widgets' errors for questions they can't ask.
std::unique_ptr<prompt_widget> make_prompt(question asked);

}  // namespace ze::console::repl
