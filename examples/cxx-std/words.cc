// A C++17 unikernel on the standard library: it counts and orders the words
// of its command line. "at N" asks for word N, "grow" for a string longer
// than any can be. Without exceptions each reports the error and halts; with
// them (QUIB_GUEST_EXCEPTIONS) the first is caught, the second is not.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <variant>
#include <vector>

#include "quib_guest.h"

namespace {

// Splits at single spaces and drops empty pieces: in "a  b" the second space is found at position
// 0 and adds no word. The words are copies, so they don't depend on line afterwards.
std::vector<std::string> split(std::string_view line)
{
    std::vector<std::string> words;
    while (!line.empty()) {
        size_t end = line.find(' ');
        if (end != 0)
            words.emplace_back(line.substr(0, end));
        // Must come before the step below: npos + 1 wraps to 0, nothing would be removed and the
        // loop would not end.
        if (end == std::string_view::npos)
            break;
        line.remove_prefix(end + 1);
    }
    return words;
}

// A number if the word is all digits, else the word.
using token = std::variant<unsigned long, std::string>;

// "12" becomes the number 12, "12a" stays text. The word must not be empty, because all_of accepts
// an empty range and stoul then fails; split yields no empty words.
token classify(const std::string &w)
{
    if (std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::stoul(w);
    return w;
}

// Returns a copy of the first matching word in list order, or nullopt if none contains part.
std::optional<std::string> first_with(const std::vector<std::string> &words, std::string_view part)
{
    auto it = std::find_if(words.begin(), words.end(), [part](const std::string &w) {
        return std::string_view(w).find(part) != std::string_view::npos;
    });
    if (it == words.end())
        return std::nullopt;
    return *it;
}

} // namespace

int quib_main(const struct quib_boot_info *, const char *cmdline)
{
    std::vector<std::string> words = split(cmdline);
    if (words.size() == 2 && words[0] == "at") {
#if __cpp_exceptions
        // Two calls can throw: stoul on a word that is no number, and at() on an index out of
        // range. The list includes "at" itself, so with two words only 0 and 1 are valid.
        try {
            quib_printf("word %s: %s\n", words[1].c_str(), words.at(std::stoul(words[1])).c_str());
        } catch (const std::exception &e) {
            quib_printf("caught %s: %s\n", typeid(e).name(), e.what());
            return 1;
        }
#else
        quib_printf("word %s: %s\n", words[1].c_str(), words.at(std::stoul(words[1])).c_str());
#endif
    }
    if (words.size() == 1 && words[0] == "grow") {
        std::string s = "x";
        s.resize(s.max_size() + 1);
    }

    std::unordered_map<std::string, int> counts;
    for (const std::string &w : words)
        counts[w]++;
    // The unordered map has no fixed order; going through a sorted map makes the listing
    // repeatable. "b a b" gives "a=1x b=2x ".
    std::map<std::string, std::string> by_word; // sorted, each with its count
    for (const auto &[w, n] : counts)
        by_word[w] = std::to_string(n) + "x";
    std::string listing;
    for (const auto &[w, n] : by_word)
        listing += w + "=" + n + " ";
    quib_printf("%zu words, %zu different: %s\n", words.size(), counts.size(), listing.c_str());

    // Longer words come first and equal lengths go alphabetically. Two equal words give false both
    // ways, as std::sort requires.
    std::function<bool(const std::string &, const std::string &)> order =
        [](const std::string &a, const std::string &b) { return a.size() != b.size() ? a.size() > b.size() : a < b; };
    std::vector<std::string> sorted = words;
    std::sort(sorted.begin(), sorted.end(), order);
    // unique removes only neighbouring duplicates, so it depends on the sort above having put
    // equal words together.
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    std::string longest;
    for (size_t i = 0; i < sorted.size() && i < 3; i++)
        longest += (i ? " " : "") + sorted[i];
    quib_printf("longest first: %s\n", longest.c_str());

    unsigned long sum = 0;
    size_t texts = 0;
    // The branch has to be if constexpr, since v.size() would not compile for the number
    // alternative.
    for (const std::string &w : words)
        std::visit(
            [&](const auto &v) {
                if constexpr (std::is_same_v<std::decay_t<decltype(v)>, unsigned long>)
                    sum += v;
                else
                    texts += v.size();
            },
            classify(w));
    quib_printf("numbers add up to %lu, other words have %zu letters\n", sum, texts);

    // "none" stands in when no word matches. The copy in other shares the string, so use_count is
    // 2.
    auto shared = std::make_shared<std::string>(first_with(words, "o").value_or("none"));
    std::shared_ptr<std::string> other = shared;
    std::unique_ptr<std::string> x = std::make_unique<std::string>(first_with(words, "x").value_or("none"));
    quib_printf("first with an o: %s (%ld owners), with an x: %s\n", other->c_str(), shared.use_count(), x->c_str());
    // operator[] inserts a zero for an absent word, so the status is 0 without a "the".
    return static_cast<int>(counts["the"]);
}
