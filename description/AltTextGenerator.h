#pragma once

#include "common/Image.h"
#include "description/DescriptionResult.h"
#include "description/ModelBackend.h"
#include "description/ModelMode.h"
#include "runtime/Generate.h"
#include "runtime/ModelContainer.h"
#include "runtime/UserInput.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

namespace glintra {

// An error of the engine's own; its description is what().
class EngineError : public std::runtime_error {
public:
    explicit EngineError(const QString& description)
        : std::runtime_error(description.toStdString())
    {
    }
};

// The image to describe gave no pixels.
class ImageConversionError : public EngineError {
public:
    ImageConversionError()
        : EngineError(QStringLiteral("Failed to convert image"))
    {
    }
};

// The description engine: loads the model of the stored mode and turns one image into a
// cleaned description. Lives on the main thread; the model's work runs on a worker thread.
class AltTextGenerator : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool isProcessing READ isProcessing NOTIFY isProcessingChanged)
    Q_PROPERTY(QString output READ output NOTIFY outputChanged)
    Q_PROPERTY(QString modelInfo READ modelInfo NOTIFY modelInfoChanged)
    Q_PROPERTY(QString errorMessage READ errorMessageText NOTIFY errorMessageChanged) // "" when none
    Q_PROPERTY(LoadStateKind loadStateKind READ loadStateKind NOTIFY loadStateChanged)

public:
    enum class LoadStateKind { loaded, error, idle, loading };
    Q_ENUM(LoadStateKind)

    struct LoadState {
        LoadStateKind kind = LoadStateKind::idle;
        std::shared_ptr<runtime::ModelContainer> container; // loaded
        QString error; // error
    };

    explicit AltTextGenerator(QObject* parent = nullptr);
    // The engine on another back end than the runtime: a stand-in in tests, a wrapper in benchmarks.
    explicit AltTextGenerator(std::shared_ptr<ModelBackend> backend, QObject* parent = nullptr);
    ~AltTextGenerator() override;

    bool isProcessing() const { return isProcessing_; }
    const QString& output() const { return output_; }
    const QString& modelInfo() const { return modelInfo_; }
    std::optional<QString> errorMessage() const { return errorMessage_; }
    QString errorMessageText() const { return errorMessage_.value_or(QString()); }
    const std::shared_ptr<runtime::ModelContainer>& modelContainer() const { return modelContainer_; }
    SettingsView::ModelMode currentModelMode() const { return currentModelMode_; }
    const LoadState& loadState() const { return loadState_; }
    LoadStateKind loadStateKind() const { return loadState_.kind; }

    // The folder name of the stored mode; records that mode as currentModelMode.
    QString modelFolderName();
    // The parameters of one generation for a stored description length ("Brief", ...).
    static runtime::GenerateParameters generationParameters(const QString& descriptionLength);
    // The same for the length stored now.
    static runtime::GenerateParameters generationParameters();

    virtual QCoro::Task<> loadModel();
    virtual QCoro::Task<> reloadModelIfModeChanged();
    // Describes the image at the temperature (none: greedy, reseeded) and the description length
    // (none: the one stored now). Never throws: a failure comes back as a failed result.
    virtual QCoro::Task<DescriptionResult> generateDescription(Image image,
        std::optional<float> temperature = std::nullopt, std::optional<QString> descriptionLength = std::nullopt);
    std::optional<QUrl> locateModelFolder(const QString& name) const;

    // What one description hands to the model's work.
    struct ModelRequest {
        runtime::UserInput input;
        bool isPowerMode = false;
        runtime::GenerateParameters parameters; // read on the main thread, the request's temperature in place
    };
    // The model's work for one description; runs inside the container, off the main thread.
    static QString describeWithModel(
        runtime::ModelContext& context, ModelBackend& backend, const ModelRequest& request);
    // The first line, cut after its last sentence mark, ending in a sentence mark.
    static QString cleanDescription(const QString& text);

Q_SIGNALS:
    void loadStateChanged();
    void isProcessingChanged();
    void outputChanged();
    void modelInfoChanged();
    void errorMessageChanged();
    void modelContainerChanged();
    void currentModelModeChanged();

protected: // for stand-ins in tests
    void setLoadState(LoadState state);
    void setErrorMessage(std::optional<QString> message);
    void setIsProcessing(bool value);
    void setOutput(const QString& value);
    void setModelInfo(const QString& value);
    void setModelContainer(std::shared_ptr<runtime::ModelContainer> container);
    void setCurrentModelMode(SettingsView::ModelMode mode);

private:
    struct StoredMode {
        SettingsView::ModelMode mode;
        bool outdated; // "Detailed" or "Quick", rewritten to "Lite"
    };
    static StoredMode readStoredMode();
    static void migrateOutdatedMode();
    // The stored mode, with outdated values rewritten; currentModelMode is left alone.
    SettingsView::ModelMode storedModelMode();
    // The load configuration of the stored mode's folder; throws the ModelLoad errors.
    runtime::ModelConfiguration modelConfiguration();

    // The runtime's scratch buffers are released after every successful description.
    static constexpr bool clearCacheAfterGeneration = true;

    std::shared_ptr<ModelBackend> backend_;

    bool isProcessing_ = false;
    QString output_;
    QString modelInfo_;
    std::optional<QString> errorMessage_;
    std::shared_ptr<runtime::ModelContainer> modelContainer_;
    SettingsView::ModelMode currentModelMode_ = SettingsView::ModelMode::power;
    LoadState loadState_;
};

} // namespace glintra
