#pragma once

#include "ui/SettingsSection.h"

#include <QObject>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

namespace glintra {

// The state of one settings window that is not a stored key: the selected page,
// the tabs, the option lists and the memory line. Stored keys are read and written
// through the Settings singleton; unknown stored strings show as the default option.
class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString selectedSection READ selectedSection WRITE setSelectedSection NOTIFY selectedSectionChanged)
    Q_PROPERTY(QVariantList sections READ sections CONSTANT)
    Q_PROPERTY(QVariantList modelModeOptions READ modelModeOptions CONSTANT)
    Q_PROPERTY(QVariantList descriptionLengthOptions READ descriptionLengthOptions CONSTANT)
    Q_PROPERTY(QString shownModelMode READ shownModelMode NOTIFY storedValuesChanged)
    Q_PROPERTY(QString shownDescriptionLength READ shownDescriptionLength NOTIFY storedValuesChanged)

public:
    explicit SettingsViewModel(QObject* parent = nullptr);

    QString selectedSection() const { return SettingsView::rawValue(selectedSection_); }
    void setSelectedSection(const QString& raw); // ignores strings that name no page

    // Each: {"title", "symbol"} for a tab; {"value", "title", "subtitle"} for an option.
    static QVariantList sections();
    static QVariantList modelModeOptions();
    static QVariantList descriptionLengthOptions();

    static QString shownModelMode();
    static QString shownDescriptionLength();

    // Asked each time the Image Description page is built.
    Q_INVOKABLE QString ramRecommendation() const;

Q_SIGNALS:
    void selectedSectionChanged();
    void storedValuesChanged();

private:
    SettingsView::SettingsSection selectedSection_ = SettingsView::SettingsSection::imageDescription;
};

} // namespace glintra
