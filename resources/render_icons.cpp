// Renders the application icon's SVG into the PNG sizes, the same sizes as raw pixels for the
// window's icon (it is set at every start, and decoding PNGs there costs the start more than a
// millisecond), and a macOS icon set (.icns) at build time.
// Usage: render_icons <icon.svg> <output folder>
#include <cstdio>

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>

namespace {

QImage render(QSvgRenderer& svg, int size) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised memory; without the fill, stray pixels would show wherever
    // the drawing leaves gaps.
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter);
    return image;
}

QByteArray png_bytes(const QImage& image) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

void put_be32(QByteArray& out, quint32 v) {
    // Takes the highest byte first: 264 is 0x00000108 and is written as 00 00 01 08.
    for (int shift = 24; shift >= 0; shift -= 8) out.append(static_cast<char>((v >> shift) & 0xff));
}

bool write_file(const QString& path, const QByteArray& bytes) {
    QFile f(path);
    // Writes are buffered, so an error such as a full disk may show only at the flush; leaving
    // that to the destructor would lose it.
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size() || !f.flush()) {
        std::fprintf(stderr, "render_icons: cannot write %s: %s\n", qPrintable(path),
                     qPrintable(f.errorString()));
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: render_icons <icon.svg> <output folder>\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QSvgRenderer svg(QString::fromLocal8Bit(argv[1]));
    if (!svg.isValid()) {
        std::fprintf(stderr, "render_icons: %s is not a valid SVG\n", argv[1]);
        return 1;
    }
    const QString out = QString::fromLocal8Bit(argv[2]);
    for (int size : {16, 24, 32, 48, 256}) {
        const QImage image = render(svg, size);
        // Rows of premultiplied ARGB32 words in this machine's byte order, as QImage keeps them.
        const QByteArray pixels(reinterpret_cast<const char*>(image.constBits()),
                                static_cast<qsizetype>(image.sizeInBytes()));
        if (!write_file(QStringLiteral("%1/Zentrik%2.png").arg(out).arg(size), png_bytes(image)) ||
            !write_file(QStringLiteral("%1/Zentrik%2.argb").arg(out).arg(size), pixels)) {
            return 1;
        }
    }
    // An icon set is "icns", its total length, then entries of type, length and PNG data.
    const struct {
        const char* type;
        int size;
    } entries[] = {{"icp4", 16},  {"icp5", 32},  {"icp6", 64},
                   {"ic07", 128}, {"ic08", 256}, {"ic09", 512}};
    QByteArray body;
    for (const auto& e : entries) {
        const QByteArray png = png_bytes(render(svg, e.size));
        body.append(e.type, 4);
        put_be32(body, static_cast<quint32>(png.size() + 8));
        body.append(png);
    }
    QByteArray icns("icns");
    put_be32(icns, static_cast<quint32>(body.size() + 8));
    icns.append(body);
    return write_file(out + QStringLiteral("/Zentrik.icns"), icns) ? 0 : 1;
}
