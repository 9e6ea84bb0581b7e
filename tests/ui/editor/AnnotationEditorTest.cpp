/*
 * Drives a real AnnotationEditor with synthetic mouse, wheel and key events and judges the result
 * mainly by the pixels of the PNG it exports. Before each test init() writes the blank canvas to a
 * file, loads it into a new editor and picks red, so ink stands out from the white picture. Tests
 * name places in picture pixels; screen() turns them into widget positions through the canvas, and
 * exported() gives back an image in picture pixels, so the checks do not depend on the size on
 * screen. The editor is rebuilt for each test, so shapes, tool and zoom do not carry over.
 */
#include "editor/AnnotationEditor.h"
#include "editor/AnnotationCanvas.h"
#include "editor/BlankCanvas.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QLineEdit>
#include <QLineF>
#include <QMenu>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <memory>

using namespace sorvel::ui;
using namespace Qt::StringLiterals;

namespace {

// The ink that the menu entry "Red" is expected to give. Probes compare exported pixels with it
// through near().
constexpr QRgb kRed = 0xFFF44336;

// Compares channel by channel and ignores alpha. With the default tolerance the green of kRed, 67,
// accepts 43 to 91, so slightly blended ink still passes while white, at 255, does not.
bool near(QRgb a, QRgb b, int tolerance = 24) {
    return std::abs(qRed(a) - qRed(b)) <= tolerance && std::abs(qGreen(a) - qGreen(b)) <= tolerance &&
           std::abs(qBlue(a) - qBlue(b)) <= tolerance;
}

// Drops alpha and pads to six hex digits, so 0xFFF44336 reads "#f44336" in a failure message.
QString describe(QRgb c) {
    return u"#%1"_s.arg(c & 0xFFFFFF, 6, 16, QChar(u'0'));
}

// The conversion comes first because the scan lines are read as 32-bit words below; the blank
// canvas itself has one bit per pixel.
bool allWhite(const QImage& image) {
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        // The top byte is forced to FF, so only the three colour channels decide.
        if (!std::all_of(line, line + rgb.width(), [](QRgb c) { return (c | 0xFF000000) == 0xFFFFFFFF; }))
            return false;
    }
    return true;
}

// Picture points of a figure, where it must be drawn and where it must not.
struct Probe {
    // Keep the point clear of a stroke's edge: a half-blended pixel matches neither red nor white.
    QPointF at;
    bool inked;
};

} // namespace

class AnnotationEditorTest : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void blankCanvasIsOneWhitePalettePicture();
    void startsWithGreenLinesTwoWide();
    void eachToolDrawsItsFigure_data();
    void eachToolDrawsItsFigure();
    void undoTakesTheLastShapeAndClearTakesAll();
    void textLandsWhereItWasPlaced();
    void zoomedDrawingKeepsThePictureSizeAndPlace();
    void noPictureExportsNothing();

private:
    // One folder for the whole class; init() overwrites the same temp.png before each test.
    QTemporaryDir dir_;
    std::unique_ptr<AnnotationEditor> editor_;

    AnnotationCanvas* canvas() { return editor_->canvas(); }
    // Rounds to a whole screen pixel. At a scale of about 0.45 that can move a point by about one
    // picture pixel, which the probes have to allow for.
    QPoint screen(QPointF picturePoint) { return canvas()->toWidget(picturePoint).toPoint(); }
    void chooseFromMenu(const char* button, const QString& entry);
    void drag(const QList<QPointF>& picturePoints);
    QImage exported();
};

// Runs before every test function and every data row. If a check fails here, Qt Test skips the
// test itself but still calls cleanup().
void AnnotationEditorTest::init() {
    const QString path = dir_.filePath(u"temp.png"_s);
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(blankCanvas());
    // Closed before loading, so that the buffered bytes are on disk when the editor reads the
    // file.
    file.close();
    editor_ = std::make_unique<AnnotationEditor>();
    editor_->resize(600, 900);
    editor_->show();
    QVERIFY(QTest::qWaitForWindowExposed(editor_.get()));
    QVERIFY(editor_->loadPicture(path));
    chooseFromMenu("annotation_color", u"Red"_s);
}

// Runs after a failed test as well, so the next init() starts without the old window.
void AnnotationEditorTest::cleanup() {
    editor_.reset();
}

// Triggers the action directly instead of opening the menu, which keeps popups and their event
// loop out of the tests. A failed check returns only from this helper: the test is marked as
// failed, but its caller goes on.
void AnnotationEditorTest::chooseFromMenu(const char* button, const QString& entry) {
    auto* tool = editor_->findChild<QPushButton*>(QLatin1String(button));
    QVERIFY(tool && tool->menu());
    for (QAction* action : tool->menu()->actions()) {
        // The whole text must match, so "Line" does not pick "Dash line".
        if (action->text() == entry) {
            action->trigger();
            return;
        }
    }
    QFAIL(qPrintable(u"no entry "_s + entry));
}

// Presses at the first point, moves through the others and releases at the last, all with the left
// button. The list must not be empty. With two points there is a single move, straight to the end.
void AnnotationEditorTest::drag(const QList<QPointF>& picturePoints) {
    QTest::mousePress(canvas(), Qt::LeftButton, {}, screen(picturePoints.front()));
    for (const QPointF& point : picturePoints.mid(1))
        QTest::mouseMove(canvas(), screen(point));
    QTest::mouseRelease(canvas(), Qt::LeftButton, {}, screen(picturePoints.back()));
}

QImage AnnotationEditorTest::exported() {
    const auto bytes = editor_->exportPng();
    // No export becomes a null image, whose size fails the callers' comparison with 1080 x 1920.
    if (!bytes)
        return {};
    return QImage::fromData(*bytes, "PNG").convertToFormat(QImage::Format_RGB32);
}

void AnnotationEditorTest::blankCanvasIsOneWhitePalettePicture() {
    const QByteArray png = blankCanvas();
    // Pins the encoded length as well as the picture, so a different compression result shows up
    // even if it decodes to the same pixels.
    QCOMPARE(png.size(), 398);
    QVERIFY(png.startsWith("\x89PNG\r\n\x1a\n"));
    // The header chunk: width, height, bit depth 1, colour type 3 (palette).
    QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
    // The header's data starts at byte 16, after the 8-byte signature, a 4-byte length and the
    // 4-byte type. 0x438 is 1080 and 0x780 is 1920.
    QCOMPARE(png.mid(16, 8), QByteArray::fromHex("0000043800000780"));
    QCOMPARE(png.at(24), char(1));
    QCOMPARE(png.at(25), char(3));
    // A palette of exactly one entry, white.
    const qsizetype palette = png.indexOf("PLTE");
    QVERIFY(palette > 0);
    // A chunk's length stands in the four bytes before its type. Three bytes of data make one RGB
    // entry.
    QCOMPARE(png.mid(palette - 4, 4), QByteArray::fromHex("00000003"));
    QCOMPARE(png.mid(palette + 4, 3), QByteArray::fromHex("FFFFFF"));

    const QImage image = QImage::fromData(png, "PNG");
    QCOMPARE(image.size(), QSize(1080, 1920));
    QCOMPARE(image.depth(), 1);
    QCOMPARE(image.color(0), 0xFFFFFFFFu);
    QVERIFY(allWhite(image));
}

// Builds its own editor because init() has already changed the colour of editor_ to red.
void AnnotationEditorTest::startsWithGreenLinesTwoWide() {
    AnnotationEditor fresh;
    QCOMPARE(fresh.canvas()->tool(), AnnotationTool::Line);
    QCOMPARE(fresh.canvas()->strokeWidth(), 2.0);
    QCOMPARE(fresh.canvas()->color(), QColor::fromRgba(0xFF4CAF50));
    // Every control shows its text and is named by it.
    for (const QString& text :
         {u"Change Mode"_s, u"Change Color"_s, u"Change Brush Size"_s, u"Undo"_s, u"Clear All Progress"_s}) {
        // Text and accessible name must match on the same button, so two buttons with half a match
        // each do not count.
        bool found = false;
        for (QPushButton* b : fresh.findChildren<QPushButton*>())
            found |= b->text() == text && b->accessibleName() == text;
        QVERIFY2(found, qPrintable(text));
    }
    QStringList tools;
    for (QAction* action : fresh.findChild<QPushButton*>(u"annotation_mode"_s)->menu()->actions())
        tools << action->text();
    // Compares the order of the entries too, not just their presence.
    QCOMPARE(tools, QStringList({u"None / Zoom"_s, u"Line"_s, u"Rectangle"_s, u"Drawing"_s, u"Circle"_s,
                                 u"Arrow"_s, u"Dash line"_s, u"Text"_s}));
}

// Each row gives a menu entry, the drag in picture pixels and the points to look at afterwards.
// The white probes sit just beyond the ink: 15 pixels below the line, 20 inside the rectangle's
// top edge, 8 below the arrow's shaft.
void AnnotationEditorTest::eachToolDrawsItsFigure_data() {
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QList<QPointF>>("path");
    QTest::addColumn<QList<Probe>>("probes");
    // The canvas shows the 1080 x 1920 picture at about 0.45, so a stroke of 2
    // screen pixels is about 4.5 picture pixels wide.
    QTest::newRow("line") << u"Line"_s << QList<QPointF>{{200, 400}, {800, 400}}
                          << QList<Probe>{{{500, 400}, true},
                                          {{220, 400}, true},
                                          {{500, 415}, false},
                                          {{850, 400}, false}};
    // The drag runs between opposite corners. The white centre shows that the rectangle is an
    // outline and not filled.
    QTest::newRow("rectangle") << u"Rectangle"_s << QList<QPointF>{{200, 800}, {800, 1200}}
                               << QList<Probe>{{{500, 800}, true},   {{200, 1000}, true},
                                               {{800, 1000}, true},  {{500, 1200}, true},
                                               {{500, 1000}, false}, {{500, 820}, false}};
    // The drag starts at the centre and ends on the ring, here with radius 300. (752, 788) is 212
    // away in both directions, which is 300 from the centre and so on the ring; (800, 760) is
    // about 354 away and stays white.
    QTest::newRow("circle") << u"Circle"_s << QList<QPointF>{{540, 1000}, {840, 1000}}
                            << QList<Probe>{{{840, 1000}, true}, {{240, 1000}, true},  {{540, 700}, true},
                                            {{540, 1300}, true}, {{540, 1000}, false}, {{752, 788}, true},
                                            {{800, 760}, false}};
    // (400, 300) lies on the straight line from first to last point, so it is white only if the
    // stroke follows the points in between.
    QTest::newRow("drawing")
        << u"Drawing"_s << QList<QPointF>{{300, 300}, {350, 340}, {400, 360}, {450, 340}, {500, 300}}
        << QList<Probe>{{{400, 360}, true}, {{300, 300}, true}, {{500, 300}, true}, {{400, 300}, false}};
    // The head is a filled triangle at the end the drag went to; the shaft is
    // a thin line behind it.
    QTest::newRow("arrow") << u"Arrow"_s << QList<QPointF>{{200, 1500}, {800, 1500}}
                           << QList<Probe>{{{795, 1500}, true}, {{785, 1505}, true},  {{785, 1495}, true},
                                           {{500, 1500}, true}, {{500, 1508}, false}, {{205, 1508}, false},
                                           {{815, 1500}, false}};
}

void AnnotationEditorTest::eachToolDrawsItsFigure() {
    QFETCH(QString, tool);
    QFETCH(QList<QPointF>, path);
    QFETCH(QList<Probe>, probes);
    chooseFromMenu("annotation_mode", tool);
    drag(path);
    // The whole drag is one shape, even the freehand one with its five points.
    QCOMPARE(canvas()->shapes().size(), 1);
    const QImage image = exported();
    QCOMPARE(image.size(), QSize(1080, 1920));
    for (const Probe& probe : probes) {
        const QRgb seen = image.pixel(probe.at.toPoint());
        QVERIFY2(near(seen, probe.inked ? kRed : 0xFFFFFFFF),
                 qPrintable(u"%1 at (%2, %3): %4"_s.arg(probe.inked ? u"ink"_s : u"white"_s)
                                .arg(probe.at.x())
                                .arg(probe.at.y())
                                .arg(describe(seen))));
    }
}

void AnnotationEditorTest::undoTakesTheLastShapeAndClearTakesAll() {
    chooseFromMenu("annotation_mode", u"Dash line"_s);
    drag({{100, 200}, {980, 200}});
    chooseFromMenu("annotation_mode", u"Line"_s);
    drag({{100, 600}, {980, 600}});
    drag({{100, 1000}, {980, 1000}});

    QImage image = exported();
    // A dashed line has ink and gaps along its length.
    int inked = 0;
    // Takes 780 samples, starting and ending 50 pixels inside the line so that its ends do not
    // count.
    for (int x = 150; x < 930; ++x)
        inked += near(image.pixel(x, 200), kRed) ? 1 : 0;
    // Between 390 and 624 red samples pass. A solid line would give about 780 and fail.
    QVERIFY2(inked > 780 / 2 && inked < 780 * 0.8, qPrintable(QString::number(inked)));

    auto* undo = editor_->findChild<QPushButton*>(u"annotation_undo"_s);
    QTest::mouseClick(undo, Qt::LeftButton);
    image = exported();
    // Only the last line, at y 1000, is gone; the one at y 600 has to remain.
    QVERIFY(near(image.pixel(540, 1000), 0xFFFFFFFF));
    QVERIFY(near(image.pixel(540, 600), kRed));

    QTest::mouseClick(editor_->findChild<QPushButton*>(u"annotation_clear"_s), Qt::LeftButton);
    QVERIFY(canvas()->shapes().isEmpty());
    // With no shapes left there is nothing to take back.
    QVERIFY(!undo->isEnabled());
    const QImage image2 = exported();
    QCOMPARE(image2.size(), QSize(1080, 1920));
    QVERIFY(allWhite(image2));
}

// Types two texts: the first is dropped with Escape, the second kept with the done button.
// textBox() is null whenever nothing is being typed.
void AnnotationEditorTest::textLandsWhereItWasPlaced() {
    chooseFromMenu("annotation_mode", u"Text"_s);
    // Escape drops a text being typed.
    QTest::mouseClick(canvas(), Qt::LeftButton, {}, screen({600, 1200}));
    QVERIFY(canvas()->textBox());
    QTest::keyClicks(canvas()->textBox(), u"gone"_s);
    QTest::keyClick(canvas()->textBox(), Qt::Key_Escape);
    QVERIFY(!canvas()->textBox());
    QVERIFY(canvas()->shapes().isEmpty());

    const QPointF place(300, 500);
    QTest::mouseClick(canvas(), Qt::LeftButton, {}, screen(place));
    QLineEdit* box = canvas()->textBox();
    QVERIFY(box);
    QTest::keyClicks(box, u"HELLO"_s);
    QTest::mouseClick(canvas()->findChild<QPushButton*>(u"annotation_text_done"_s), Qt::LeftButton);
    QVERIFY(!canvas()->textBox());
    QCOMPARE(canvas()->shapes().size(), 1);
    // The limits below are multiples of the shape's own text size, so they do not rest on a fixed
    // font size.
    const qreal size = canvas()->shapes().front().textSize;

    const QImage image = exported();
    // Starts empty and grows by one pixel at a time into the box around all red pixels. The wider
    // tolerance of 60 takes in more of the letters' blended edges.
    QRect inked;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (near(image.pixel(x, y), kRed, 60))
                inked |= QRect(x, y, 1, 1);
    QVERIFY(!inked.isEmpty());
    // Capital letters start a little below the top of the line and a hair
    // right of the point; five of them make a word several sizes wide.
    QVERIFY2(inked.left() >= place.x() - 2 && inked.left() <= place.x() + size * 0.2,
             qPrintable(QString::number(inked.left())));
    QVERIFY2(inked.top() >= place.y() && inked.top() <= place.y() + size * 0.5,
             qPrintable(QString::number(inked.top())));
    QVERIFY(inked.width() > size * 2.5);
    QVERIFY(inked.height() > size * 0.5 && inked.height() < size * 1.2);
}

void AnnotationEditorTest::zoomedDrawingKeepsThePictureSizeAndPlace() {
    const QPointF centre(540, 960);
    // Three wheel notches away from the user, at 120 units each, with the pointer over the
    // picture's centre.
    QWheelEvent wheel(canvas()->toWidget(centre), canvas()->mapToGlobal(canvas()->toWidget(centre)), {},
                      {0, 3 * 120}, Qt::NoButton, {}, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas(), &wheel);
    QVERIFY(canvas()->zoom() > 1.9);
    // The point under the wheel stays where it was.
    QVERIFY(QLineF(canvas()->toPicture(canvas()->toWidget(centre)), centre).length() < 1);

    // Both ends lie within 60 picture pixels of the fixed centre, so they are still on the canvas
    // after zooming in.
    drag({{500, 900}, {580, 900}});
    const QImage image = exported();
    QCOMPARE(image.size(), QSize(1080, 1920));
    QVERIFY(near(image.pixel(540, 900), kRed));
    QVERIFY(near(image.pixel(540, 905), 0xFFFFFFFF)); // thinner in picture pixels when zoomed in
    QVERIFY(near(image.pixel(600, 900), 0xFFFFFFFF));
}

// init() has already loaded a picture, so this also shows that a failed load leaves nothing of the
// earlier one to export.
void AnnotationEditorTest::noPictureExportsNothing() {
    QVERIFY(!editor_->loadPicture(dir_.filePath(u"missing.png"_s)));
    QVERIFY(!editor_->exportPng());
}

// Supplies main() with a QApplication, which widgets need. The moc output is included below
// because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(AnnotationEditorTest)
#include "AnnotationEditorTest.moc"
