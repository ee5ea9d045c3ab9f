// The data as the search reads them: the copy by row, the grid slot of a
// value read from its float, and the counting pass that places a node's rows
// in their slots.
#include "search.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qv {

namespace {

// The float nearest to y; beyond the range of floats, infinity (the cast
// itself would be undefined there), and NaN stays NaN.
inline float narrow(double y) {
    const double largest = std::numeric_limits<float>::max();
    if (y > largest) return std::numeric_limits<float>::infinity();
    if (y < -largest) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(y);
}

// The slot of the value y of which f is the nearest float, when f alone
// decides it; -1 otherwise. A finite f lies within 2^-24 |f| of y, plus
// 2^-150 among the smallest floats; twice that margin keeps the test clear of
// the rounding of f - margin and f + margin. A cut inside the margin, or a
// NaN or infinite f, leaves the slot to the exact value.
// The scaled floor is tried first: when it is clear of the cuts by the
// margin, it is the slot `grid_slot` finds, and its correction is skipped.
inline int slot_of_float(float f, double lo, double scale, const double* cuts, int g) {
    const double y = f;
    const double margin = std::fabs(y) * 0x1p-23 + 0x1p-149;
    const auto clear = [&](int k) {
        return (k == 0 || cuts[k - 1] < y - margin) && (k == g || y + margin < cuts[k]);
    };
    const int first = scaled_floor(y, lo, scale, g);
    if (clear(first)) return first;
    const int k = corrected_slot(first, y, cuts, g);
    return clear(k) ? k : -1;
}

// Rows ahead of the one being counted whose values are requested early: the
// rows of a deep node are scattered, and each costs a trip to memory.
const std::size_t prefetch_distance = 16;

inline void prefetch(const void* address) {
#if defined(__GNUC__)
    __builtin_prefetch(address);
#else
    (void)address;
#endif
}

// Index of the lowest set bit of a word that is not 0.
inline int lowest_bit(std::uint64_t word) {
#if defined(__GNUC__)
    return __builtin_ctzll(word);
#else
    int k = 0;
    while (!(word & 1)) {
        word >>= 1;
        ++k;
    }
    return k;
#endif
}

}  // namespace

std::shared_ptr<const RowSet> row_set(RowList&& rows) {
    auto set = std::make_shared<RowSet>();
    set->count = rows.size();
    const std::size_t first = rows.empty() ? 0 : static_cast<std::size_t>(rows.front()) / 64;
    const std::size_t words = rows.empty() ? 0 : static_cast<std::size_t>(rows.back()) / 64 - first + 1;
    if (words * sizeof(std::uint64_t) < rows.size() * sizeof(int)) {
        set->first_word = first;
        set->bits.reserve(words);
        set->bits.resize(words);
        for (int r : rows) {
            const std::size_t row = static_cast<std::size_t>(r);
            set->bits[row / 64 - first] |= std::uint64_t{1} << (row % 64);
        }
    } else {
        set->list = std::move(rows);
    }
    return set;
}

std::shared_ptr<const RowSet> row_set(std::vector<std::uint64_t>&& bits, std::size_t first_word,
                                      std::size_t count) {
    // Only the words from the first row to the last are kept: fewer than
    // were given, so fewer bytes than the list still.
    std::size_t begin = 0, end = bits.size();
    while (begin < end && bits[begin] == 0) ++begin;
    while (end > begin && bits[end - 1] == 0) --end;
    const std::size_t words = end - begin;
    auto set = std::make_shared<RowSet>();
    set->count = count;
    set->first_word = first_word + begin;
    if (words == bits.size()) {
        set->bits = std::move(bits);
    } else {
        set->bits.reserve(words);
        set->bits.assign(bits.begin() + static_cast<std::ptrdiff_t>(begin),
                         bits.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return set;
}

std::shared_ptr<const RowList> row_list(const std::shared_ptr<const RowSet>& set) {
    if (set->bits.empty()) return std::shared_ptr<const RowList>(set, &set->list);
    auto rows = std::make_shared<RowList>(set->count);
    int* next = rows->data();
    for (std::size_t w = 0; w < set->bits.size(); ++w) {
        const int base = static_cast<int>((set->first_word + w) * 64);
        for (std::uint64_t word = set->bits[w]; word != 0; word &= word - 1) {
            *next++ = base + lowest_bit(word);
        }
    }
    return rows;
}

std::size_t held_bytes(const RowSet& set) {
    return sizeof(RowSet) + set.list.capacity() * sizeof(int) +
           set.bits.capacity() * sizeof(std::uint64_t);
}

Data::Data(const Samples& samples)
    : rows(static_cast<std::size_t>(samples.rows)),
      cols(samples.cols),
      columns(samples.x),
      second(rows) {
    const std::size_t line = 64 / sizeof(float);
    storage.resize(rows * static_cast<std::size_t>(cols) + line - 1);
    const std::size_t offset = reinterpret_cast<std::uintptr_t>(storage.data()) / sizeof(float) % line;
    float* values = storage.data() + (offset == 0 ? 0 : line - offset);
    by_row = values;
    // Block by block, so that the rows being written stay in cache while
    // every column is read.
    const std::size_t block = 512;
    for (std::size_t start = 0; start < rows; start += block) {
        const std::size_t end = std::min(rows, start + block);
        for (int v = 0; v < cols; ++v) {
            const double* from = column(v);
            for (std::size_t r = start; r < end; ++r) {
                values[r * cols + v] = narrow(from[r]);
            }
        }
    }
    const int* groups = samples.group;
    for (std::size_t r = 0; r < rows; ++r) second[r] = groups[r] != 0;
}

namespace {

// The counting pass, compiled once with the slots kept and once without, so
// that the test of `kept` leaves the loop.
template <bool keep_slots>
void count_rows(const Data& data, const RowList& rows, const PassGrid& pass, int* counts,
                std::uint8_t* kept) {
    const int g = pass.g;
    const int first = pass.first;
    const int width = pass.width;
    const double* cuts = pass.cuts.data();
    // Local copies of what every row reads: the stores of `kept` are bytes,
    // which could alias any of it and make every row reload it.
    double low[pass_width], scale[pass_width];
    std::copy(pass.low, pass.low + pass_width, low);
    std::copy(pass.scale, pass.scale + pass_width, scale);
    const std::size_t slots = static_cast<std::size_t>(g) + 1;
    const unsigned char* second = data.second.data();
    const float* by_row = data.row(0) + first;
    const std::size_t cols = static_cast<std::size_t>(data.cols);
    const int* list = rows.data();
    const std::size_t n = rows.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i + prefetch_distance < n) {
            prefetch(by_row + static_cast<std::size_t>(list[i + prefetch_distance]) * cols);
        }
        const int r = list[i];
        const float* values = by_row + static_cast<std::size_t>(r) * cols;
        // Indexing by sample avoids a branch that the samples' mixing makes
        // unpredictable.
        int* count = counts + (second[r] != 0 ? slots : 0);
        for (int b = 0; b < width; ++b) {
            const double* grid_cuts = cuts + b * g;
            int k = slot_of_float(values[b], low[b], scale[b], grid_cuts, g);
            bool nan = false;
            if (k < 0) {
                const double y = data.column(first + b)[r];
                k = grid_slot(y, low[b], scale[b], grid_cuts, g);
                nan = y != y;
            }
            ++count[k];
            count += 2 * slots;
            if (keep_slots) {
                kept[static_cast<std::size_t>(b) * n + i] = static_cast<std::uint8_t>(nan ? nan_slot : k);
            }
        }
    }
}

}  // namespace

void count_pass(const Data& data, const RowList& rows, const PassGrid& pass, int* counts,
                std::uint8_t* kept) {
    if (kept != nullptr) {
        count_rows<true>(data, rows, pass, counts, kept);
    } else {
        count_rows<false>(data, rows, pass, counts, kept);
    }
}

}  // namespace qv
