#pragma once

#include "runtime/Kernels.h"

#include <algorithm>
#include <cstdint>

namespace glintra::runtime {

// How the large products are cut into work items for the pool, each item one or more oneDNN
// calls through onednn::runBlock or runDense on one thread. Text and vision, bfloat16 and int8
// all take their blocks from here.
namespace plan {

// Blocks of the output per oneDNN call: rows × columns (few distinct shapes, so few primitives
// per thread); row blocks shrink, down to kSmallestRowBlock, until there are kWantedBlocks.
constexpr int64_t kRowBlock = 256;
constexpr int64_t kColumnBlock = 256;
constexpr int64_t kSmallestRowBlock = 32;
constexpr int64_t kWantedBlocks = 32;
// Weight rows prepared (converted or quantized) at a time when the stored weights are used
// directly: the block stays in the cache while every block of tokens meets it.
constexpr int64_t kWeightBlock = 128;

// An output [m, n] whose operands are ready: blocks of rows × columns.
struct OutputBlocks {
    struct Block {
        int64_t row, column, rows, columns;
    };
    int64_t m = 0, n = 0, rowBlock = kRowBlock, rowBlocks = 0, columnBlocks = 0;

    OutputBlocks(int64_t outputRows, int64_t outputColumns)
        : m(outputRows)
        , n(outputColumns)
        , columnBlocks((outputColumns + kColumnBlock - 1) / kColumnBlock)
    {
        while (rowBlock > kSmallestRowBlock && (m + rowBlock - 1) / rowBlock * columnBlocks < kWantedBlocks)
            rowBlock /= 2;
        rowBlocks = (m + rowBlock - 1) / rowBlock;
    }
    int64_t items() const { return rowBlocks * columnBlocks; }
    Block operator[](int64_t item) const
    {
        const int64_t row = item / columnBlocks * rowBlock, column = item % columnBlocks * kColumnBlock;
        return { row, column, std::min(rowBlock, m - row), std::min(kColumnBlock, n - column) };
    }
};

// Stored matrices sharing one input (q, k and v; gate and up): blocks of kWeightBlock weight rows
// over all of them, each prepared once and then multiplied with every block of kRowBlock tokens.
struct WeightBlocks {
    struct Block {
        int64_t matrix, row, rows;
    };
    const MatrixView* const* matrices;
    int64_t count;

    int64_t items() const
    {
        int64_t total = 0;
        for (int64_t k = 0; k < count; ++k)
            total += (matrices[k]->rows + kWeightBlock - 1) / kWeightBlock;
        return total;
    }
    Block operator[](int64_t item) const
    {
        int64_t k = 0;
        for (;; ++k) {
            const int64_t blocks = (matrices[k]->rows + kWeightBlock - 1) / kWeightBlock;
            if (item < blocks || k + 1 == count) break;
            item -= blocks;
        }
        const int64_t row = item * kWeightBlock;
        return { k, row, std::min(kWeightBlock, matrices[k]->rows - row) };
    }
};

} // namespace plan

} // namespace glintra::runtime
