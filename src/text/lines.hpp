#pragma once
// Text cut into lines.
#include <string_view>
#include <vector>

namespace orbin {

// The text cut after every LF, each piece without its LF and one CR before it; a final piece
// without LF is a line, and a lone CR ends nothing.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace orbin
