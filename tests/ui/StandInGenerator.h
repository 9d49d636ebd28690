#pragma once

#include "description/AltTextGenerator.h"
#include "ui/ImagePipeline.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QSize>
#include <QStringList>

#include <chrono>
#include <deque>
#include <functional>
#include <optional>
#include <vector>

namespace glintra::test {

// Takes the engine's place in tests: its answers, delays and load outcome are set
// by the test, and it records what it was asked.
class StandInGenerator : public AltTextGenerator {
    Q_OBJECT

public:
    struct Reply {
        QString text; // a description
        int delayMs = 0;
        std::optional<QString> failure; // in place of the description
    };

    std::deque<Reply> replies; // taken in order; when none is left, "Description N"
    int defaultDelayMs = 0;
    bool loadSucceeds = true;
    int loadDelayMs = 0;
    int reloadChecks = 0;
    bool reloadsOnCheck = false; // each re-check loads again, as after a change of mode
    std::function<std::optional<QUrl>(const QUrl&, const QString&)> rename;

    // What was asked, in order.
    std::vector<std::optional<float>> temperatures;
    std::vector<QSize> imageSizes;
    std::vector<std::optional<QString>> descriptionLengths;
    std::vector<std::pair<QUrl, QString>> renameCalls;
    int descriptionCalls = 0;
    // While held, a description waits for release() before its delay begins.
    bool held = false;

    void release()
    {
        held = false;
        Q_EMIT released();
    }

    void setLoaded(bool loaded = true)
    {
        LoadState state;
        state.kind = loaded ? LoadStateKind::loaded : LoadStateKind::error;
        if (!loaded) state.error = QStringLiteral("Failed to load model: stand-in");
        setLoadState(state);
    }

    QCoro::Task<> loadModel() override
    {
        if (loadStateKind() != LoadStateKind::idle) co_return;
        LoadState loading;
        loading.kind = LoadStateKind::loading;
        setLoadState(loading);
        if (loadDelayMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(loadDelayMs));
        setLoaded(loadSucceeds);
    }

    QCoro::Task<> reloadModelIfModeChanged() override
    {
        ++reloadChecks;
        if (!reloadsOnCheck) co_return;
        setLoadState({});
        co_await loadModel();
    }

    QCoro::Task<DescriptionResult> generateDescription(
        Image image, std::optional<float> temperature, std::optional<QString> descriptionLength) override
    {
        ++descriptionCalls;
        temperatures.push_back(temperature);
        imageSizes.emplace_back(image.width(), image.height());
        descriptionLengths.push_back(descriptionLength);
        if (isProcessing()) co_return DescriptionResult::failed(QStringLiteral("Busy describing another image"));
        if (loadStateKind() != LoadStateKind::loaded) co_return DescriptionResult::failed(loadState().error);
        Reply reply = replies.empty()
            ? Reply { QStringLiteral("Description %1").arg(descriptionCalls), defaultDelayMs, {} }
            : replies.front();
        if (!replies.empty()) replies.pop_front();
        setIsProcessing(true);
        if (held) co_await qCoro(this, &StandInGenerator::released);
        if (reply.delayMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(reply.delayMs));
        setErrorMessage(reply.failure);
        setIsProcessing(false);
        co_return reply.failure ? DescriptionResult::failed(*reply.failure) : DescriptionResult::described(reply.text);
    }

    std::optional<QUrl> renameFile(const QUrl& url, const QString& description)
    {
        renameCalls.emplace_back(url, description);
        return rename ? rename(url, description) : std::nullopt;
    }

Q_SIGNALS:
    void released();
};

// Renames through the stand-in engine of the test (set once the window has made it), so the
// test sees the calls and decides the outcome. Called on a worker thread while the window
// waits for it.
class StandInRenamer : public FileRenamer {
public:
    explicit StandInRenamer(StandInGenerator* const* generator)
        : generator_(generator)
    {
    }
    std::optional<QUrl> renameFile(const QUrl& url, const QString& description) const override
    {
        return (*generator_)->renameFile(url, description);
    }

private:
    StandInGenerator* const* generator_;
};

} // namespace glintra::test
