#pragma once
// Names for the rows of a parameterised table, as ctest lists them: Table/Suite.Test/<row>. A
// row's name holds letters, digits and '_' only and is unique in its table.
#include <gtest/gtest.h>

#include <cctype>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace kiv::fakes {

// The row's number, then `text` with every run of other characters than letters and digits as one
// '_', at most 40 characters of it: "6_1_2_3_0x1" for "1.2.3.0x1". The number keeps apart rows
// whose texts differ only in those characters, and names a row of no text at all.
inline std::string rowName(std::size_t index, std::string_view text) {
    std::string name = std::to_string(index) + '_';
    for (const char c : text.substr(0, 40)) {
        if (std::isalnum(static_cast<unsigned char>(c))) {
            name += c;
        } else if (name.back() != '_') {
            name += '_';
        }
    }
    while (name.back() == '_') name.pop_back();
    return name;
}

// A table's name generator: each row named by rowName from what GoogleTest prints of `part` of its
// parameter (the whole parameter when omitted), e.g. rowNames(&Case::text).
template <class Part = std::identity>
auto rowNames(Part part = {}) {
    return [part](const auto& info) {
        return rowName(info.index, ::testing::PrintToString(std::invoke(part, info.param)));
    };
}

}  // namespace kiv::fakes
