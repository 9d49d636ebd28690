#pragma once

#include <cstddef>

namespace glintra::runtime {

// Per-thread scratch buffers reused between kernel calls, so a kernel does not allocate its
// workspace on every call.
// Each use names the buffer it takes and holds it through a Lease; taking a buffer this thread
// already holds throws, so a nested call can never overwrite its caller's values unnoticed.
// releaseAll() (clearCache) frees the calling thread's buffers at once; every other thread
// drops a buffer at its next use of that buffer, and the pool's idle workers drop all of
// theirs before they sleep, so no buffer goes away under a running kernel.
class Scratch {
public:
    // What a buffer holds.
    enum Buffer : int {
        groupScales, // a quantized row's group scales and biases, as float32
        groupBiases,
        floatRows, // weight rows converted to float32
        permutedRow, // an input row in the packed weights' column order
        productInputs, // a product's inputs in bfloat16 (the calling thread's)
        productWeights, // a block of weight rows in bfloat16
        productOutput, // one oneDNN call's dense output, in the product's output type (runBlock, runDense)
        attentionRows, // cached keys or a query converted to float32
        attentionKeys, // the visible keys and values of one head, as float32
        attentionValues,
        attentionScores, // scores, then softmax weights, of a block of queries
        attentionWeights, // the softmax weights in bfloat16
        attentionPartials, // a decode step's partial softmaxes per key range (the calling thread's)
        attentionOutput, // a block's mixed values before they go to their place
        bufferCount,
        // A prompt's keys, values and queries as dense bfloat16 blocks (the calling thread's). Both
        // are megabytes, so they share one buffer: a layer's attention and its products run one
        // after the other, and a lease would throw if they ever nested.
        attentionBlocks = productInputs,
    };

    // At least `count` values of T in this thread's buffer, held until the lease ends; its
    // contents are undefined.
    template <typename T> class Lease {
    public:
        Lease(Buffer buffer, size_t count)
            : buffer_(buffer)
            , data_(static_cast<T*>(take(buffer, count * sizeof(T))))
        {
        }
        ~Lease() { give(buffer_); }
        Lease(const Lease&) = delete;
        Lease& operator=(const Lease&) = delete;
        T* get() const { return data_; }
        operator T*() const { return data_; }

    private:
        Buffer buffer_;
        T* data_;
    };

    static void releaseAll();
    // Frees this thread's buffers if releaseAll() was called since they were made (idle threads).
    static void releaseStale();

private:
    static void* take(Buffer buffer, size_t bytes);
    static void give(Buffer buffer);
};

} // namespace glintra::runtime
