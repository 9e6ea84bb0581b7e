/*
 * Lets the user pick one colour from a fixed grid of swatches and shows it in a preview, as
 * hexadecimal text and in words for a screen reader. The grid knows nothing of the dialog: it
 * holds a cursor, turns mouse and key input into calls of its two callbacks, and the dialog fills
 * those in. Each pick runs through one lambda that updates the current colour and everything that
 * displays it. Closing goes through done(), which puts the start colour back unless the dialog was
 * accepted, and only then lets the frame report that it finished.
 */
#include "ColorChooser.h"

#include "Translations.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <limits>

namespace sorvel::ui {

namespace {

// The material colour families, each from its lightest tint (50) through its
// primary shade (500) to its darkest shade (900).
constexpr int kShades = 10;
// Column index into a family, counted from 0: the shades run 50, 100, 200, 300, 400, 500, so the
// primary one is at 5.
constexpr int kPrimaryShade = 5;
// Each entry is 0xRRGGBB with no alpha. The order of the families is also the order of the names
// in "color_family_names", since spokenColor pairs the two by index; move a row and the names must
// move with it.
constexpr std::array<std::array<QRgb, kShades>, 19> kFamilies{{
    {0xFFEBEE, 0xFFCDD2, 0xEF9A9A, 0xE57373, 0xEF5350, 0xF44336, 0xE53935, 0xD32F2F, 0xC62828, 0xB71C1C},
    {0xFCE4EC, 0xF8BBD0, 0xF48FB1, 0xF06292, 0xEC407A, 0xE91E63, 0xD81B60, 0xC2185B, 0xAD1457, 0x880E4F},
    {0xF3E5F5, 0xE1BEE7, 0xCE93D8, 0xBA68C8, 0xAB47BC, 0x9C27B0, 0x8E24AA, 0x7B1FA2, 0x6A1B9A, 0x4A148C},
    {0xEDE7F6, 0xD1C4E9, 0xB39DDB, 0x9575CD, 0x7E57C2, 0x673AB7, 0x5E35B1, 0x512DA8, 0x4527A0, 0x311B92},
    {0xE8EAF6, 0xC5CAE9, 0x9FA8DA, 0x7986CB, 0x5C6BC0, 0x3F51B5, 0x3949AB, 0x303F9F, 0x283593, 0x1A237E},
    {0xE3F2FD, 0xBBDEFB, 0x90CAF9, 0x64B5F6, 0x42A5F5, 0x2196F3, 0x1E88E5, 0x1976D2, 0x1565C0, 0x0D47A1},
    {0xE1F5FE, 0xB3E5FC, 0x81D4FA, 0x4FC3F7, 0x29B6F6, 0x03A9F4, 0x039BE5, 0x0288D1, 0x0277BD, 0x01579B},
    {0xE0F7FA, 0xB2EBF2, 0x80DEEA, 0x4DD0E1, 0x26C6DA, 0x00BCD4, 0x00ACC1, 0x0097A7, 0x00838F, 0x006064},
    {0xE0F2F1, 0xB2DFDB, 0x80CBC4, 0x4DB6AC, 0x26A69A, 0x009688, 0x00897B, 0x00796B, 0x00695C, 0x004D40},
    {0xE8F5E9, 0xC8E6C9, 0xA5D6A7, 0x81C784, 0x66BB6A, 0x4CAF50, 0x43A047, 0x388E3C, 0x2E7D32, 0x1B5E20},
    {0xF1F8E9, 0xDCEDC8, 0xC5E1A5, 0xAED581, 0x9CCC65, 0x8BC34A, 0x7CB342, 0x689F38, 0x558B2F, 0x33691E},
    {0xF9FBE7, 0xF0F4C3, 0xE6EE9C, 0xDCE775, 0xD4E157, 0xCDDC39, 0xC0CA33, 0xAFB42B, 0x9E9D24, 0x827717},
    {0xFFFDE7, 0xFFF9C4, 0xFFF59D, 0xFFF176, 0xFFEE58, 0xFFEB3B, 0xFDD835, 0xFBC02D, 0xF9A825, 0xF57F17},
    {0xFFF8E1, 0xFFECB3, 0xFFE082, 0xFFD54F, 0xFFCA28, 0xFFC107, 0xFFB300, 0xFFA000, 0xFF8F00, 0xFF6F00},
    {0xFFF3E0, 0xFFE0B2, 0xFFCC80, 0xFFB74D, 0xFFA726, 0xFF9800, 0xFB8C00, 0xF57C00, 0xEF6C00, 0xE65100},
    {0xFBE9E7, 0xFFCCBC, 0xFFAB91, 0xFF8A65, 0xFF7043, 0xFF5722, 0xF4511E, 0xE64A19, 0xD84315, 0xBF360C},
    {0xEFEBE9, 0xD7CCC8, 0xBCAAA4, 0xA1887F, 0x8D6E63, 0x795548, 0x6D4C41, 0x5D4037, 0x4E342E, 0x3E2723},
    {0xFAFAFA, 0xF5F5F5, 0xEEEEEE, 0xE0E0E0, 0xBDBDBD, 0x9E9E9E, 0x757575, 0x616161, 0x424242, 0x212121},
    {0xECEFF1, 0xCFD8DC, 0xB0BEC5, 0x90A4AE, 0x78909C, 0x607D8B, 0x546E7A, 0x455A64, 0x37474F, 0x263238},
}};
constexpr int kFamilyCount = int(kFamilies.size());

// Does no range check: callers pass indices from loops over the table or ones that select() has
// clamped. fromRgb ignores the alpha byte, so the entries come out opaque.
QColor swatch(int family, int shade) {
    return QColor::fromRgb(kFamilies[family][shade]);
}

// What a screen reader says of a colour: its family and shade when it is one
// of the swatches ("Red, shade 7 of 10"), and its hexadecimal value.
QString spokenColor(const QColor& color, const QString& hex) {
    const QStringList families = app::tr("color_family_names").split(u',');
    // Stops at the shorter of the two lists, so a translation with too few names leaves the last
    // families with their hexadecimal value alone. For F44336 the match is family 0, shade 5,
    // which is spoken as the first name with shade 6 of 10.
    for (int family = 0; family < kFamilyCount && family < families.size(); ++family)
        for (int shade = 0; shade < kShades; ++shade)
            if (swatch(family, shade).rgb() == color.rgb())
                return app::tr("color_shade")
                           .replace(QStringLiteral("{0}"), families[family])
                           .replace(QStringLiteral("{1}"), QString::number(shade + 1))
                           .replace(QStringLiteral("{2}"), QString::number(kShades)) +
                       QStringLiteral(" (%1)").arg(hex);
    return hex;
}

// The "#" is cut off before upper-casing and put back, giving for example "#F44336"; HexRgb leaves
// out any alpha.
QString hexText(const QColor& color) {
    return QLatin1Char('#') + color.name(QColor::HexRgb).mid(1).toUpper();
}

// One column per family, its tints above and its shades below the primary
// row. Painted in one widget so that the arrow keys move a single cursor.
class SwatchGrid : public QWidget {
public:
    static constexpr int kCell = 22;
    static constexpr int kGap = 3;

    std::function<void(const QColor&)> picked;
    std::function<void()> confirmed;

    explicit SwatchGrid(const QColor& start, QWidget* parent)
        : QWidget(parent) {
        setObjectName(QStringLiteral("swatches"));
        setFocusPolicy(Qt::StrongFocus);
        // The last cell needs no gap after it, and the 6 is the extra space above the primary row
        // that cell() adds. That makes 19 * 25 - 3 = 472 wide and 10 * 25 - 3 + 6 = 253 high.
        setFixedSize(kFamilyCount * (kCell + kGap) - kGap, kShades * (kCell + kGap) - kGap + 6);
        // The cursor starts on the start colour, or the swatch nearest to it;
        // only an exact match counts as picked.
        int best = std::numeric_limits<int>::max();
        // Compares squared distances in red, green and blue; no root is needed to find the
        // smallest. Ties keep the first swatch found. Black, for example, lands on 212121 with 3 *
        // 33 * 33 = 3267, so it is near but not marked.
        for (int f = 0; f < kFamilyCount; ++f)
            for (int s = 0; s < kShades; ++s) {
                const QColor c = swatch(f, s);
                const int dr = c.red() - start.red(), dg = c.green() - start.green(),
                          db = c.blue() - start.blue();
                const int distance = dr * dr + dg * dg + db * db;
                if (distance < best) {
                    best = distance;
                    family_ = f;
                    shade_ = s;
                }
            }
        marked_ = best == 0;
    }

    // The one way the cursor moves after construction. Clamping makes an arrow key at the edge
    // stay put: Right from family 18 asks for 19 and gets 18. Even then the swatch becomes marked
    // and is reported, so any arrow key turns an unmarked cursor into a real pick.
    void select(int family, int shade) {
        family_ = qBound(0, family, kFamilyCount - 1);
        shade_ = qBound(0, shade, kShades - 1);
        marked_ = true;
        update();
        if (picked)
            picked(swatch(family_, shade_));
    }

protected:
    // Painting and hit testing both use this, so they cannot drift apart. Shade 4 ends at 4 * 25 +
    // 22 = 122 and shade 5 starts at 5 * 25 + 6 = 131, a gap of 9 instead of 3.
    QRect cell(int family, int shade) const {
        // A little air between the tints and the shades marks the primary row.
        const int y = shade * (kCell + kGap) + (shade >= kPrimaryShade ? 6 : 0);
        return QRect(family * (kCell + kGap), y, kCell, kCell);
    }

    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor outline = palette().color(QPalette::Mid);
        for (int f = 0; f < kFamilyCount; ++f)
            for (int s = 0; s < kShades; ++s) {
                p.setPen(QPen(outline, 0.5));
                p.setBrush(swatch(f, s));
                p.drawRoundedRect(QRectF(cell(f, s)).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
            }
        // Drawn after all swatches so that no neighbour covers the ring. A solid ring means a
        // picked colour; a dotted one only shows where the keyboard cursor stands while the
        // current colour is not on the grid.
        if (marked_ || hasFocus()) {
            const QRectF box = QRectF(cell(family_, shade_)).adjusted(-1.5, -1.5, 1.5, 1.5);
            p.setBrush(Qt::NoBrush);
            p.setPen(QPen(palette().color(QPalette::WindowText), 2, marked_ ? Qt::SolidLine : Qt::DotLine));
            p.drawRoundedRect(box, 5, 5);
        }
    }

    // Each cell accepts one pixel more on every side, so only a single pixel line between
    // neighbours belongs to none. A click there changes nothing.
    void mousePressEvent(QMouseEvent* event) override {
        for (int f = 0; f < kFamilyCount; ++f)
            for (int s = 0; s < kShades; ++s)
                if (cell(f, s).adjusted(-1, -1, 1, 1).contains(event->position().toPoint())) {
                    select(f, s);
                    return;
                }
    }

    // Picks the swatch under the pointer first, so that the confirmation carries that colour. With
    // nothing marked yet, a double click between the swatches does not confirm.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        mousePressEvent(event);
        if (marked_ && confirmed)
            confirmed();
    }

    void keyPressEvent(QKeyEvent* event) override {
        switch (event->key()) {
        case Qt::Key_Left:
            select(family_ - 1, shade_);
            break;
        case Qt::Key_Right:
            select(family_ + 1, shade_);
            break;
        case Qt::Key_Up:
            select(family_, shade_ - 1);
            break;
        case Qt::Key_Down:
            select(family_, shade_ + 1);
            break;
        // Confirms even when nothing is marked; the result is then the start colour, as no pick
        // has replaced it.
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (confirmed)
                confirmed();
            break;
        // The base class ignores the key, which passes it on to the dialog; that is how Escape
        // still closes it.
        default:
            QWidget::keyPressEvent(event);
            return;
        }
        event->accept();
    }

    void focusInEvent(QFocusEvent* event) override {
        // The dotted ring depends on the focus, so a change of focus needs a repaint.
        update();
        QWidget::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        update();
        QWidget::focusOutEvent(event);
    }

private:
    // Both indices stay inside the table, because painting looks up the cursor's cell without a
    // check.
    int family_ = 0;
    int shade_ = kPrimaryShade;
    bool marked_ = false;
};

// A rounded tile filled with the colour last set; it takes no input.
class ColorPreview : public QWidget {
public:
    explicit ColorPreview(QWidget* parent)
        : QWidget(parent) {
        setObjectName(QStringLiteral("preview"));
        setFixedSize(64, 36);
    }
    void setColor(const QColor& color) {
        color_ = color;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(QPen(palette().color(QPalette::Mid), 1));
        p.setBrush(color_);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 6, 6);
    }

private:
    QColor color_;
};

} // namespace

// The start colour is kept beside the current one so that done() can go back to it. The widgets
// belong to the dialog as their Qt parent and are not freed through this struct.
struct ColorChooser::Private {
    QColor start;
    QColor current;
    SwatchGrid* grid = nullptr;
    ColorPreview* preview = nullptr;
    QLabel* previewText = nullptr;
};

ColorChooser::ColorChooser(const QColor& start, QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent)
    , d(new Private) {
    setObjectName(QStringLiteral("ColorChooser"));
    // An invalid colour would give the grid and the preview nothing useful to show, so black
    // stands in, and is also what a cancel then returns.
    d->start = start.isValid() ? start : QColor(Qt::black);
    d->current = d->start;
    setTitle(app::tr("select_color"));
    addCloseButton();
    setMaximumWidth(720);

    d->grid = new SwatchGrid(d->current, this);
    d->grid->setAccessibleName(app::tr("select_color"));
    content()->addWidget(d->grid, 0, Qt::AlignHCenter);

    auto* previewRow = new QHBoxLayout;
    previewRow->setSpacing(12);
    d->preview = new ColorPreview(this);
    d->previewText = new QLabel(this);
    d->previewText->setObjectName(QStringLiteral("previewText"));
    d->previewText->setTextInteractionFlags(Qt::TextSelectableByMouse);
    QFont font = d->previewText->font();
    font.setPixelSize(15);
    font.setFamily(QStringLiteral("monospace"));
    d->previewText->setFont(font);
    previewRow->addWidget(d->preview);
    previewRow->addWidget(d->previewText, 1);
    content()->addSpacing(8);
    content()->addLayout(previewRow);

    // Sets the current colour together with everything that displays it, so these never disagree.
    auto showColor = [this](const QColor& color) {
        d->current = color;
        d->preview->setColor(color);
        d->previewText->setText(hexText(color));
        d->preview->setAccessibleName(app::tr("color") + QLatin1Char(' ') + hexText(color));
        d->grid->setAccessibleDescription(spokenColor(color, hexText(color)));
    };
    // Called once by hand, since the grid reports nothing while it is being built. It shows the
    // exact start colour, even where the cursor could only go to a near swatch.
    showColor(d->current);
    d->grid->picked = showColor;
    d->grid->confirmed = [this] {
        acceptWithOk();
    };

    connect(addButton(QStringLiteral("select"), app::tr("select"), Symbol::Save, true), &QPushButton::clicked,
            this, &ColorChooser::acceptWithOk);
    connect(addButton(QStringLiteral("cancel"), app::tr("cancel"), Symbol::Cancel), &QPushButton::clicked,
            this, &ColorChooser::cancel);
    // The arrow keys work as soon as the dialog opens, without tabbing to the grid.
    d->grid->setFocus();
}

ColorChooser::~ColorChooser() {
    delete d;
}

QColor ColorChooser::color() const {
    return d->current;
}

// Every way of closing ends here. The colour must be put back before the base call, because that
// one emits finished() and the handler in choose() reads color() at that moment.
void ColorChooser::done(int result) {
    // Anything but a confirmation leaves the start colour.
    if (result != QDialog::Accepted)
        d->current = d->start;
    DialogFrame::done(result);
}

// Returns while the dialog is still open, so whatever the callback captures must live until it
// closes. The callback also runs after a cancel, with the start colour, so a caller cannot tell a
// cancel from confirming that same colour. present() makes the chooser delete itself.
void ColorChooser::choose(QWidget* parent, const QColor& start, std::function<void(const QColor&)> done) {
    auto* chooser = new ColorChooser(start, parent);
    connect(chooser, &QDialog::finished, chooser, [chooser, done = std::move(done)](int) {
        if (done)
            done(chooser->color());
    });
    chooser->present();
}

} // namespace sorvel::ui
