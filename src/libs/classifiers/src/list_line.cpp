/*
 * Cuts one line of a list into its pieces: pieces() drops the comment, strips the ends with
 * trimmed() and splits the rest.
 */
#include "list_line.h"

namespace classifier_lines {

namespace {

constexpr const char* whitespace = " \t\n\v\f\r";

} // namespace

std::string trimmed(const std::string& s)
{
    const auto last = s.find_last_not_of(whitespace);
    if (last == std::string::npos) {
        return {};
    }
    // Cannot fail, as another character than white space was found above.
    const auto first = s.find_first_not_of(whitespace);
    return s.substr(first, last - first + 1);
}

std::vector<std::string> pieces(const std::string& line)
{
    const std::string text = trimmed(line.substr(0, line.find('#')));
    std::vector<std::string> out;
    if (text.empty()) {
        return out;
    }
    std::size_t start = 0;
    for (;;) {
        const std::size_t cut = text.find_first_of(",<>", start);
        std::string piece = text.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
        // Neighbouring separators enclose nothing: "<a>,<b>" yields just "a" and "b".
        if (!piece.empty()) {
            out.push_back(std::move(piece));
        }
        if (cut == std::string::npos) {
            break;
        }
        start = cut + 1;
    }
    return out;
}

} // namespace classifier_lines
