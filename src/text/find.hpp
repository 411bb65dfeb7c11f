#pragma once
// Finding a literal in a large text, sixteen bytes at a time (thirty-two where the processor has
// AVX2): the places where the literal's first and last bytes both stand are found together, and
// only those are compared in full.
// The C library's substring search compares short literals a byte at a time, several times
// slower on the long texts that searches read.
#include <cstddef>
#include <string_view>

namespace orbin {

// The offset of the first occurrence of `needle` in `hay`, or npos; an empty needle is found at
// 0. With `fold_ascii` a letter a to z of the needle matches its capital too, and every other
// byte only itself: a needle passed lowered is found as in the text with A to Z lowered.
std::size_t find_literal(std::string_view hay, std::string_view needle, bool fold_ascii);

}  // namespace orbin
