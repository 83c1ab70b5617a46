// Draws the application's logo, a 1024 x 1024 PNG: a dark rounded tile, a lens ring in the approval green and
// a play mark. Shapes only (no fonts), so the same Qt draws the same bytes on every build machine.
// Usage: make_logo OUTPUT.png [EDGE] — with EDGE, the same drawing scaled down smoothly to EDGE x EDGE pixels
// (the sizes of a desktop icon theme).
#include <QBrush>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPen>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    const int edge = argc == 3 ? std::atoi(argv[2]) : 1024;
    if (argc < 2 || argc > 3 || edge < 16 || edge > 1024) {
        std::fprintf(stderr, "usage: make_logo OUTPUT.png [EDGE]\n");
        return 2;
    }
    QImage image(1024, 1024, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    QLinearGradient tile(0, 0, 1024, 1024);
    tile.setColorAt(0, QColor("#2b2f2a"));
    tile.setColorAt(1, QColor("#141614"));
    p.setPen(Qt::NoPen);
    p.setBrush(tile);
    p.drawRoundedRect(QRectF(48, 48, 928, 928), 200, 200);

    // Lens ring: the wearable camera looking out.
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor("#a8c968"), 64));
    p.drawEllipse(QPointF(512, 512), 300, 300);
    p.setPen(QPen(QColor("#e5efc6"), 20));
    p.drawEllipse(QPointF(512, 512), 214, 214);

    // Play mark: a recording ready to be watched.
    QPainterPath play;
    play.moveTo(452, 392);
    play.lineTo(652, 512);
    play.lineTo(452, 632);
    play.closeSubpath();
    p.setPen(QPen(QColor("#ffffff"), 36, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor("#ffffff"));
    p.drawPath(play);

    // Record dot at the ring's upper right.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor("#e4574c"));
    p.drawEllipse(QPointF(760, 264), 58, 58);
    p.end();

    if (edge != 1024) image = image.scaled(edge, edge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    if (!image.save(QString::fromLocal8Bit(argv[1]), "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
