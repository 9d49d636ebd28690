#pragma once

#include "runtime/OneDnn.h"

namespace glintra::runtime::testing {

// Runs the large products on the int8 path for as long as it lives (oneDNN has int8 products on
// every x86 machine, so the path runs here even where bfloat16 would be chosen).
class Int8Path {
public:
    Int8Path() { onednn::overrideProductPath(onednn::ProductPath::int8); }
    ~Int8Path() { onednn::overrideProductPath(std::nullopt); }
    Int8Path(const Int8Path&) = delete;
    Int8Path& operator=(const Int8Path&) = delete;
};

} // namespace glintra::runtime::testing
