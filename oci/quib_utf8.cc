/*
 * UTF-8 as the JSON writer demands it. Every string the tools put into JSON
 * is checked here first: the writer would otherwise stop the process on the
 * first bad byte, with no word of which input held it.
 */
#include "quib_oci.h"

#include <cstdio>

namespace {

// The length of the well-formed sequence at s[i], or 0 (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF).
size_t sequence_at(const std::string &s, size_t i)
{
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    unsigned char c = b(0);
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xbf; // the range of the second byte
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        if (c == 0xe0)
            lo = 0xa0;
        else if (c == 0xed)
            hi = 0x9f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        if (c == 0xf0)
            lo = 0x90;
        else if (c == 0xf4)
            hi = 0x8f;
    } else {
        return 0;
    }
    if (s.size() - i < n || b(1) < lo || b(1) > hi)
        return 0;
    for (size_t k = 2; k < n; k++)
        if (b(k) < 0x80 || b(k) > 0xbf)
            return 0;
    return n;
}

} // namespace

bool quib_utf8_valid(const std::string &s)
{
    for (size_t i = 0, n; i < s.size(); i += n)
        if ((n = sequence_at(s, i)) == 0)
            return false;
    return true;
}

std::string quib_utf8_shown(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t n = sequence_at(s, i);
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (n == 0 || c < 0x20 || c == 0x7f || c == '\\') {
            char buf[8];
            snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
            i++;
        } else {
            out.append(s, i, n);
            i += n;
        }
    }
    return out;
}
