// Expected texts: exact, or a POSIX extended regular expression that must
// match the whole text.
#ifndef QUIB_TESTS_EXPECT_H
#define QUIB_TESTS_EXPECT_H

#include <string>
#include <vector>

namespace quibtest {

struct text {
    std::string s;
    bool regex = false;
};

inline text exact(std::string s)
{
    return {std::move(s), false};
}

inline text re(std::string s)
{
    return {std::move(s), true};
}

// Quotes every character a POSIX extended regular expression treats specially.
std::string regex_quote(const std::string &s);

// Whether the pattern matches all of s; groups get the whole match and then
// the pattern's own groups.
bool match(const std::string &s, const std::string &pattern, std::vector<std::string> *groups = nullptr);

// A test failure naming `what` unless got is the text wanted.
void expect_text(const char *what, const text &want, const std::string &got);

} // namespace quibtest

#endif
