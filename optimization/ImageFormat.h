#pragma once

namespace glintra {

// The formats the compressor writes, in this order.
enum class ImageFormat { jpeg, png, gif, heif, webp };

} // namespace glintra
