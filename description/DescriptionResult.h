#pragma once

#include <QString>

namespace glintra {

// What one description request came to. A failure carries its text apart from any description,
// so it can never be taken for one (shown, copied or made into a file name).
struct DescriptionResult {
    enum class Kind {
        described, // text is the cleaned description; it may be empty
        failed, // text says why: no model, a failed generation, the engine busy
        unreadableImage, // the image gave no pixels (a file gone, truncated or replaced); text says so
    };

    Kind kind = Kind::failed;
    QString text;

    static DescriptionResult described(QString text) { return { Kind::described, std::move(text) }; }
    static DescriptionResult failed(QString why) { return { Kind::failed, std::move(why) }; }
    static DescriptionResult unreadableImage(QString why) { return { Kind::unreadableImage, std::move(why) }; }

    bool isDescribed() const { return kind == Kind::described; }
    bool operator==(const DescriptionResult&) const = default;
};

} // namespace glintra
