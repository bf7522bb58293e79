/*
 * Compares a program's output with an expected text, exactly or through the C library's POSIX
 * regex functions, and reports a mismatch as a GoogleTest failure that lets the test go on.
 */
#include "expect.h"

#include <regex.h>
#include <string_view>

#include <gtest/gtest.h>

namespace quibtest {

std::string regex_quote(const std::string &s)
{
    std::string out;
    for (char c : s) {
        if (std::string_view(".[]{}()\\*+?^$|").find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

bool match(const std::string &s, const std::string &pattern, std::vector<std::string> *groups)
{
    regex_t re;
    // The outer group keeps an alternation inside the anchors.
    if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED) != 0) {
        ADD_FAILURE() << "bad pattern: " << pattern;
        return false;
    }
    regmatch_t m[9];
    bool ok = regexec(&re, s.c_str(), 9, m, 0) == 0;
    if (ok && groups) {
        groups->clear();
        // m[1] is the added outer group, so "ab" against "a(b)" gives {"ab", "b"}. At most 8
        // entries are returned, and a group that took no part in the match becomes an empty
        // string.
        for (size_t i = 1; i <= re.re_nsub && i < 9; i++)
            groups->push_back(m[i].rm_so < 0 ? ""
                                             : s.substr(static_cast<size_t>(m[i].rm_so),
                                                        static_cast<size_t>(m[i].rm_eo - m[i].rm_so)));
    }
    regfree(&re);
    return ok;
}

void expect_text(const char *what, const text &want, const std::string &got)
{
    if (want.regex)
        EXPECT_TRUE(match(got, want.s)) << what << " was:\n" << got << "\nwanted /" << want.s << "/";
    else
        EXPECT_EQ(got, want.s) << what;
}

} // namespace quibtest
