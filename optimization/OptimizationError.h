#pragma once

#include "optimization/ImageFile.h"

#include <QString>

#include <cstddef>
#include <exception>
#include <iterator>

namespace glintra {

// The failure of one in-place rewrite. The resizer's and the compressor's errors are this one
// class, each with its own case names and texts (Words: the `Case` enum, in the order of the
// rewrite steps, its case for a failed encoding, and one text per case).
template <typename Words> class OptimizationError : public std::exception {
public:
    using Case = typename Words::Case;
    static_assert(std::size(Words::texts) == static_cast<std::size_t>(Case::unsupportedFormat) + 1);

    explicit OptimizationError(Case errorCase)
        : case_(errorCase)
    {
    }
    // The error of the rewrite step that failed.
    static OptimizationError at(RewriteStep step)
    {
        switch (step) {
        case RewriteStep::fileNotFound:
            return OptimizationError(Case::fileNotFound);
        case RewriteStep::fileNotWritable:
            return OptimizationError(Case::fileNotWritable);
        case RewriteStep::invalidImage:
            return OptimizationError(Case::invalidImage);
        case RewriteStep::destinationCreationFailed:
            return OptimizationError(Case::destinationCreationFailed);
        case RewriteStep::imageRenderingFailed:
            return OptimizationError(Case::imageRenderingFailed);
        case RewriteStep::encodingFailed:
            break;
        }
        return OptimizationError(Words::encodingFailed);
    }

    Case errorCase() const { return case_; }
    QString errorDescription() const { return QString::fromLatin1(what()); }
    const char* what() const noexcept override { return Words::texts[static_cast<std::size_t>(case_)]; }
    bool operator==(const OptimizationError& other) const { return case_ == other.case_; }

private:
    Case case_;
};

} // namespace glintra
