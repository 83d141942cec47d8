#pragma once
// Packed region lists for the tests: keys per element in, the list the
// untangling pass would upload out (n offsets, the length, then the keys).
#include <cstdint>
#include <vector>

namespace qlt::region_test {

using Keys = std::vector<std::vector<uint32_t>>;

inline std::vector<uint32_t> pack(const Keys& per_element) {
    std::vector<uint32_t> list(per_element.size() + 1);
    for (size_t k = 0; k < per_element.size(); ++k) {
        list[k] = uint32_t(list.size());
        list.insert(list.end(), per_element[k].begin(), per_element[k].end());
    }
    list[per_element.size()] = uint32_t(list.size());
    return list;
}

}  // namespace qlt::region_test
