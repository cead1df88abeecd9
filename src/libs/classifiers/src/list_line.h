#pragma once

#include <string>
#include <vector>

// The line form both the text model files and the weighted phrase lists use:
// "#" starts a comment, and the rest is cut into pieces at ",", "<" and ">".
namespace classifier_lines {

// `s` without leading and trailing white space.
std::string trimmed(const std::string& s);

// The non-empty pieces of `line` after its comment is cut off and it is
// trimmed; none for a blank or comment-only line. Pieces keep their own
// white space.
std::vector<std::string> pieces(const std::string& line);

} // namespace classifier_lines
