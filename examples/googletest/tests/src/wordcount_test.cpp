/*
 * Checks the count for empty text, for blanks around a word, and for each of the three separators.
 */
#include <gtest/gtest.h>
#include <wordcount/wordcount.hpp>

TEST(wordcount, counts_runs_of_non_blank_characters) {
    EXPECT_EQ(wordcount::words(""), 0u);
    EXPECT_EQ(wordcount::words("  one "), 1u);
    EXPECT_EQ(wordcount::words("one two\tthree\nfour"), 4u);
}
