#pragma once
// A light reading of C++ text that tells code from comments and literals, so that the
// manifest editor never mistakes a commented-out call, or one spelled inside a string,
// for a real one. It does no preprocessing and knows no grammar: it only finds where
// comments, string literals, raw string literals and character literals begin and end.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ze::pm::detail {

class cpp_source {
public:
    enum class kind { line_comment, block_comment, string, raw_string, character };

    // One stretch of text that is not code. `end` is one past its last byte; a stretch
    // that runs to the end of the text without being closed has `closed` false.
    struct span {
        std::size_t begin = 0;
        std::size_t end = 0;
        kind what = kind::string;
        bool closed = true;
    };

    // The text must outlive the reader.
    explicit cpp_source(std::string_view text);

    std::string_view text() const { return text_; }
    const std::vector<span>& spans() const { return spans_; }

    // The comment or literal that holds the byte at pos, or nullptr when the byte is code.
    const span* span_at(std::size_t pos) const;
    bool is_code(std::size_t pos) const { return pos < text_.size() && span_at(pos) == nullptr; }
    static bool is_comment(const span& s) { return s.what == kind::line_comment || s.what == kind::block_comment; }

    // The first occurrence of needle at or after from whose first byte is code, or npos.
    std::size_t find(std::string_view needle, std::size_t from = 0) const;

    // The first byte at or after pos that is neither white space nor inside a comment
    // (npos when there is none before limit).
    std::size_t skip_blank(std::size_t pos, std::size_t limit) const;
    // The last byte before pos (and at or after floor) that is neither white space nor
    // inside a comment; npos when there is none.
    std::size_t last_solid(std::size_t pos, std::size_t floor) const;

    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

private:
    void scan();
    std::size_t raw_string_end(std::size_t quote, bool& closed) const;

    std::string_view text_;
    std::vector<span> spans_;
};

}  // namespace ze::pm::detail
