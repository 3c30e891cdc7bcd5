// Build helper: writes Qt WebChannel's own qwebchannel.js, which Qt keeps in its library's
// resources, to the file named, so that the remote interface serves the browser the script the
// window's page runs without linking that library (and the QML engine it needs).
#include <QCoreApplication>
#include <QFile>
#include <QWebChannel>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT\n", argv[0]);
        return 64;
    }
    // The library's resources are registered once it is loaded, which a channel makes sure of.
    const QWebChannel channel;
    QFile script(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QFile out(QString::fromLocal8Bit(argv[1]));
    if (!script.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        std::fprintf(stderr, "qwebchannel.js: cannot read Qt's script or write %s\n", argv[1]);
        return 1;
    }
    const QByteArray text = script.readAll();
    return out.write(text) == text.size() && out.flush() ? 0 : 1;
}
