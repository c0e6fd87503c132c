// Sorting an order of indices in place: no memory of its own, no recursion, n log n at worst.
// Used where a start sorts what it reads (the index's folders, the archive's names), which must
// cost no allocation and no stack that grows with a hostile input.
#pragma once

#include <cstdint>

// Sorts order[0..count) so that compare(order[i], order[i + 1]) <= 0; compare(a, b) is
// negative, zero or positive as a sorts before, with or after b.
template <class Compare>
void heapSortOrder(std::uint32_t* order, std::uint32_t count, Compare compare) {
    auto swap = [&](std::uint32_t i, std::uint32_t j) {
        std::uint32_t kept = order[i];
        order[i] = order[j];
        order[j] = kept;
    };
    auto siftDown = [&](std::uint32_t root, std::uint32_t end) {
        for (;;) {
            std::uint32_t child = 2 * root + 1;
            if (child >= end) return;
            if (child + 1 < end && compare(order[child], order[child + 1]) < 0) ++child;
            if (compare(order[root], order[child]) >= 0) return;
            swap(root, child);
            root = child;
        }
    };
    for (std::uint32_t root = count / 2; root-- > 0;) siftDown(root, count);
    for (std::uint32_t end = count; end-- > 1;) {
        swap(0, end);
        siftDown(0, end);
    }
}
