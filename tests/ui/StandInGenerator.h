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
        QString text;
        int delayMs = 0;
        std::optional<QString> errorMessage;
    };

    std::deque<Reply> replies; // taken in order; when none is left, "Description N"
    int defaultDelayMs = 0;
    bool loadSucceeds = true;
    int loadDelayMs = 0;
    int reloadChecks = 0;
    std::function<std::optional<QUrl>(const QUrl&, const QString&)> rename;

    // What was asked, in order.
    std::vector<std::optional<float>> temperatures;
    std::vector<QSize> imageSizes;
    std::vector<std::pair<QUrl, QString>> renameCalls;
    int descriptionCalls = 0;
    bool busy = false;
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
        co_return;
    }

    QCoro::Task<QString> generateDescription(Image image, std::optional<float> temperature) override
    {
        ++descriptionCalls;
        temperatures.push_back(temperature);
        imageSizes.emplace_back(image.width(), image.height());
        if (busy) co_return QString(); // a second call while one runs gets nothing
        Reply reply = replies.empty()
            ? Reply { QStringLiteral("Description %1").arg(descriptionCalls), defaultDelayMs, {} }
            : replies.front();
        if (!replies.empty()) replies.pop_front();
        busy = true;
        if (held) co_await qCoro(this, &StandInGenerator::released);
        if (reply.delayMs > 0) co_await QCoro::sleepFor(std::chrono::milliseconds(reply.delayMs));
        busy = false;
        setErrorMessage(reply.errorMessage);
        co_return reply.text;
    }

    std::optional<QUrl> renameFileIfEnabled(const QUrl& url, const QString& description) override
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
    std::optional<QUrl> renameFileIfEnabled(const QUrl& url, const QString& description) const override
    {
        return (*generator_)->renameFileIfEnabled(url, description);
    }

private:
    StandInGenerator* const* generator_;
};

} // namespace glintra::test
