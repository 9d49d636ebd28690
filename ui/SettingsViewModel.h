#pragma once

#include "ui/QualitySetting.h"
#include "ui/SettingsOption.h"
#include "ui/SettingsSection.h"

#include <QList>
#include <QObject>
#include <QtQml/qqmlregistration.h>

namespace glintra {

// The state of one settings window that is not a stored key: the selected page,
// the tabs, the option lists, the quality rows and the memory line. Stored keys are read
// and written through the Settings singleton; unknown stored strings show as the default
// option.
class SettingsViewModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString selectedSection READ selectedSection WRITE setSelectedSection NOTIFY selectedSectionChanged)
    Q_PROPERTY(QList<glintra::SettingsTab> sections READ sections CONSTANT)
    Q_PROPERTY(QList<glintra::SettingsOption> modelModeOptions READ modelModeOptions CONSTANT)
    Q_PROPERTY(QList<glintra::SettingsOption> descriptionLengthOptions READ descriptionLengthOptions CONSTANT)
    Q_PROPERTY(QList<glintra::QualitySetting*> qualitySettings READ qualitySettings CONSTANT)
    Q_PROPERTY(QString shownModelMode READ shownModelMode NOTIFY storedValuesChanged)
    Q_PROPERTY(QString shownDescriptionLength READ shownDescriptionLength NOTIFY storedValuesChanged)

public:
    explicit SettingsViewModel(QObject* parent = nullptr);

    QString selectedSection() const { return SettingsView::rawValue(selectedSection_); }
    void setSelectedSection(const QString& raw); // ignores strings that name no page

    // In the order the window shows them.
    static QList<SettingsTab> sections();
    static QList<SettingsOption> modelModeOptions();
    static QList<SettingsOption> descriptionLengthOptions();
    // One per compressible format, owned by this model.
    QList<QualitySetting*> qualitySettings() const { return qualitySettings_; }

    static QString shownModelMode();
    static QString shownDescriptionLength();

    // Asked each time the Image Description page is built.
    Q_INVOKABLE QString ramRecommendation() const;

Q_SIGNALS:
    void selectedSectionChanged();
    void storedValuesChanged();

private:
    SettingsView::SettingsSection selectedSection_ = SettingsView::SettingsSection::imageDescription;
    QList<QualitySetting*> qualitySettings_;
};

} // namespace glintra
