#pragma once

#include "tests/support/TestEnvironment.h"
#include "ui/ApplicationCommands.h"

#include <QClipboard>
#include <QColor>
#include <QCoreApplication>
#include <QDropEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

// What the QML tests ask of C++: clean settings, stand-in descriptions, image files,
// file drops, the clipboard, and a count of what the windows asked of the application.
// QML reaches it as the singleton TestHelper (module GlintraTest).
class TestHelper : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(int settingsRequests MEMBER settingsRequests NOTIFY requested)
    Q_PROPERTY(int aboutRequests MEMBER aboutRequests NOTIFY requested)
    // How long a test waits for what comes later: only a guard against a hang, since a loaded
    // machine takes many times the usual time for an animation or a description.
    Q_PROPERTY(int waitLimit READ waitLimit CONSTANT)

public:
    // The one instance; every test engine gets it.
    static TestHelper& instance()
    {
        static TestHelper helper;
        return helper;
    }
    static TestHelper* create(QQmlEngine*, QJSEngine*)
    {
        QQmlEngine::setObjectOwnership(&instance(), QQmlEngine::CppOwnership);
        return &instance();
    }

    static int waitLimit() { return 60000; }

    // Lets a test start from a clean slate.
    Q_INVOKABLE void resetSettings() { glintra::test::resetSettings(); }

    // What the stand-in engines of windows made from now on answer, in order.
    Q_INVOKABLE void setDescriptions(const QStringList& texts, int delayMs)
    {
        descriptions = texts;
        descriptionDelayMs = delayMs;
    }

    // A small image file of one colour; returns its URL.
    Q_INVOKABLE QUrl writeImage(const QString& name, int width, int height, const QColor& colour)
    {
        QImage image(width, height, QImage::Format_RGB32);
        image.fill(colour);
        const QString path = files.filePath(name);
        return image.save(path) ? QUrl::fromLocalFile(path) : QUrl();
    }

    // Drags the files onto the window at the point and drops them there, as a file
    // manager would; returns whether the window took the drop.
    Q_INVOKABLE bool dropFiles(QObject* target, qreal x, qreal y, const QList<QUrl>& urls)
    {
        auto* window = qobject_cast<QQuickWindow*>(target);
        if (!window) return false;
        QMimeData data;
        data.setUrls(urls);
        const QPointF at(x, y);
        QDragEnterEvent enter(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        QDragMoveEvent move(at.toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &move);
        QDropEvent drop(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &drop);
        return drop.isAccepted();
    }

    // Drags the files over the window at the point without dropping them; returns whether
    // the window would take them.
    Q_INVOKABLE bool dragFilesOver(QObject* target, qreal x, qreal y, const QList<QUrl>& urls)
    {
        auto* window = qobject_cast<QQuickWindow*>(target);
        if (!window) return false;
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(QPointF(x, y).toPoint(), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(window, &enter);
        return enter.isAccepted();
    }
    Q_INVOKABLE void dragLeaves(QObject* target)
    {
        QDragLeaveEvent leave;
        if (auto* window = qobject_cast<QQuickWindow*>(target)) QCoreApplication::sendEvent(window, &leave);
    }

    Q_INVOKABLE QString clipboardText() const { return QGuiApplication::clipboard()->text(); }

    QStringList descriptions;
    int descriptionDelayMs = 0;
    QTemporaryDir files;

    int settingsRequests = 0;
    int aboutRequests = 0;

Q_SIGNALS:
    void requested();

private:
    TestHelper()
    {
        auto& commands = glintra::ApplicationCommands::instance();
        connect(&commands, &glintra::ApplicationCommands::settingsRequested, this, [this] {
            ++settingsRequests;
            Q_EMIT requested();
        });
        connect(&commands, &glintra::ApplicationCommands::aboutRequested, this, [this] {
            ++aboutRequests;
            Q_EMIT requested();
        });
    }
};
