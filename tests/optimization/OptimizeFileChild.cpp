// Runs one compression or resize on a file and reports the outcome in its exit status, so a
// test can run it under limits (file size, user) that must not touch the test process.
//   optimize_file_child compress <path> <quality>
//   optimize_file_child resize <path> <max width> <max height>
//   optimize_file_child killed-after-naming <path> <unnamed|named>: writes a sibling, names it
//     and is killed before the replace
// Exit status: 0 done, 10 + case of the optimiser's error, 3 a failed replace, 2 bad usage.
#include "optimization/ImageCompressor.h"
#include "optimization/ImageResizer.h"
#include "optimization/TemporarySibling.h"

#include <QCoreApplication>
#include <QFile>
#include <QUrl>

#include <csignal>
#include <cstdio>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

int main(int argc, char** argv)
{
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4) return 2;
    const QUrl url = QUrl::fromLocalFile(arguments.at(2));
    try {
        if (arguments.at(1) == QLatin1String("compress")) {
            glintra::ImageCompressor compressor;
            const auto format = compressor.format(url);
            if (!format) return 2;
            const auto [before, after] = compressor.compressImage(url, *format, arguments.at(3).toDouble());
            std::printf("%lld %lld\n", static_cast<long long>(before), static_cast<long long>(after));
        } else if (arguments.at(1) == QLatin1String("killed-after-naming")) {
            const QString path = arguments.at(2);
            struct stat original { };
            if (::stat(QFile::encodeName(path).constData(), &original) != 0) return 2;
            glintra::TemporarySibling sibling(path,
                arguments.at(3) == QLatin1String("named") ? glintra::TemporarySibling::Naming::fromTheStart
                                                          : glintra::TemporarySibling::Naming::whenComplete);
            if (::write(sibling.descriptor(), "complete", 8) != 8) return 2;
            sibling.finish(original);
            ::kill(::getpid(), SIGKILL);
        } else if (arguments.at(1) == QLatin1String("resize") && arguments.size() == 5) {
            glintra::ImageResizer().resizeImage(url, arguments.at(3).toDouble(), arguments.at(4).toDouble());
        } else {
            return 2;
        }
    } catch (const glintra::CompressionError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 10 + static_cast<int>(error.errorCase());
    } catch (const glintra::ResizeError& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 10 + static_cast<int>(error.errorCase());
    } catch (const std::system_error& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 3;
    }
    return 0;
}
