/*
 * A function-local static gives one shared instance, built on first use.
 */
#include "ui/OpenedURLs.h"

namespace glintra {

OpenedURLs& OpenedURLs::instance()
{
    static OpenedURLs shared;
    return shared;
}

} // namespace glintra
