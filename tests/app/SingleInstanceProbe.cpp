// A running instance for the hand-over test: listens on the user's socket, prints the
// first arguments it is handed, one a line, and exits.
#include "app/SingleInstance.h"

#include <QCoreApplication>
#include <QTextStream>
#include <QTimer>

int main(int argc, char* argv[])
{
    QCoreApplication application(argc, argv);
    glintra::SingleInstance instance;
    if (instance.claim() != glintra::SingleInstance::Claim::first || !instance.listen()) return 2;
    QObject::connect(&instance, &glintra::SingleInstance::argumentsReceived, [](const QStringList& arguments) {
        QTextStream out(stdout);
        for (const QString& argument : arguments)
            out << argument << '\n';
        out.flush();
        QCoreApplication::quit();
    });
    QTextStream(stdout) << "listening\n" << Qt::flush;
    // Gives up long after any loaded machine would have handed something over.
    QTimer::singleShot(60000, qApp, [] { QCoreApplication::exit(3); });
    return QCoreApplication::exec();
}
