#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QtQml/qqml.h>

namespace glintra {

// One row of a radio list in the settings window: the raw value it stores, its title
// and its subtitle.
struct SettingsOption {
    Q_GADGET
    QML_VALUE_TYPE(settingsOption)
    Q_PROPERTY(QString value MEMBER value CONSTANT)
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString subtitle MEMBER subtitle CONSTANT)

public:
    QString value;
    QString title;
    QString subtitle;

    bool operator==(const SettingsOption&) const = default;
};

// One tab of the settings window: its page's raw value (also its label) and its icon.
struct SettingsTab {
    Q_GADGET
    QML_VALUE_TYPE(settingsTab)
    Q_PROPERTY(QString title MEMBER title CONSTANT)
    Q_PROPERTY(QString symbol MEMBER symbol CONSTANT)

public:
    QString title;
    QString symbol;

    bool operator==(const SettingsTab&) const = default;
};

// The lists as QML sees them: arrays of the values above.
struct SettingsOptionList {
    Q_GADGET
    QML_FOREIGN(QList<glintra::SettingsOption>)
    QML_ANONYMOUS
    QML_SEQUENTIAL_CONTAINER(glintra::SettingsOption)
};

struct SettingsTabList {
    Q_GADGET
    QML_FOREIGN(QList<glintra::SettingsTab>)
    QML_ANONYMOUS
    QML_SEQUENTIAL_CONTAINER(glintra::SettingsTab)
};

} // namespace glintra
