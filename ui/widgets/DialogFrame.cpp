/*
 * Builds and runs the common dialog frame: it lays out title, content and buttons, paints the card
 * and decides how the dialog may close. Subclasses fill it from their constructors, and present()
 * then sizes, places and shows it without blocking. While a light dialog is visible it filters the
 * events of the whole application, so that a press outside closes it and is swallowed. All closing
 * paths meet in done(), which subclasses may override.
 */
#include "DialogFrame.h"

#include "ScreenFit.h"
#include "Translations.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
// Light enough to stand out on the grey of a plain button in both themes.
constexpr QRgb kSymbolBlue = 0xFF2196F3;
// Shared by the painted outline and the window mask, which have to follow the same curve.
constexpr qreal kRadius = 10;
// The symbol an action button was given, so that its colour can follow the highlight.
constexpr const char* kSymbolProperty = "frameSymbol";

QPainterPath cardPath(const QRectF& box) {
    QPainterPath path;
    path.addRoundedRect(box, kRadius, kRadius);
    return path;
}
} // namespace

// The three inner layouts start without a parent and are taken over by the column when added to
// it. The width limits are defaults that a subclass may change afterwards.
DialogFrame::DialogFrame(Dismiss dismiss, QWidget* parent)
    : QDialog(parent)
    , dismiss_(dismiss)
    , titleRow_(new QHBoxLayout)
    , titleIcon_(new QLabel(this))
    , title_(new QLabel(this))
    , content_(new QVBoxLayout)
    , buttons_(new QHBoxLayout) {
    setWindowFlags(Qt::Dialog | Qt::FramelessWindowHint);
    // A modal window's blocked windows never report the click that closes a
    // light dialog; it keeps the rest of the program out by itself instead.
    setModal(dismiss == Dismiss::OnlyByButtons);

    QFont titleFont = title_->font();
    titleFont.setPixelSize(18);
    titleFont.setBold(true);
    title_->setFont(titleFont);
    title_->setObjectName(QStringLiteral("title"));
    // A title with angle brackets or other markup in it is shown literally.
    title_->setTextFormat(Qt::PlainText);
    titleIcon_->hide();
    titleRow_->setSpacing(10);
    titleRow_->addWidget(titleIcon_);
    titleRow_->addWidget(title_, 1);

    content_->setSpacing(8);
    buttons_->setSpacing(10);
    // The stretch comes first, so the buttons added later gather at the right, in the order of the
    // calls.
    buttons_->addStretch(1);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(28, 22, 28, 22);
    column->setSpacing(16);
    column->addLayout(titleRow_);
    column->addLayout(content_);
    column->addLayout(buttons_);
    setMinimumWidth(420);
    setMaximumWidth(560);
}

// An empty text hides the label but still clears the window title and the accessible name. The
// symbol is drawn in the text colour of the palette at the time of the call.
void DialogFrame::setTitle(const QString& text, std::optional<Symbol> symbol) {
    if (symbol) {
        titleIcon_->setPixmap(symbolIcon(*symbol, palette().color(QPalette::WindowText), 26).pixmap(26, 26));
        titleIcon_->show();
    } else {
        titleIcon_->hide();
    }
    title_->setText(text);
    title_->setVisible(!text.isEmpty());
    setWindowTitle(text);
    setAccessibleName(text);
}

QPushButton* DialogFrame::addCloseButton() {
    auto* close = new QPushButton(this);
    close->setObjectName(QStringLiteral("closeControl"));
    close->setFlat(true);
    // Push buttons in a dialog are auto-default, so with the focus here this one would otherwise
    // become the button Enter presses. It is also kept out of actions_, which leaves it untouched
    // by setDefaultButton().
    close->setAutoDefault(false);
    close->setCursor(Qt::PointingHandCursor);
    close->setIcon(symbolIcon(Symbol::Close, palette().color(QPalette::WindowText), 16));
    close->setIconSize(QSize(16, 16));
    close->setToolTip(app::tr("close"));
    close->setAccessibleName(app::tr("close"));
    connect(close, &QPushButton::clicked, this, &DialogFrame::cancel);
    titleRow_->addWidget(close, 0, Qt::AlignTop);
    return close;
}

// The caller connects the returned button; by itself it does nothing. The symbol has to be stored
// before styleButton() runs, because that reads it back to draw the icon.
QPushButton* DialogFrame::addButton(const QString& objectName, const QString& text,
                                    std::optional<Symbol> symbol, bool highlighted) {
    auto* button = new QPushButton(text, this);
    button->setObjectName(objectName);
    button->setAccessibleName(text);
    button->setMinimumHeight(34);
    button->setCursor(Qt::PointingHandCursor);
    if (symbol)
        button->setProperty(kSymbolProperty, static_cast<int>(*symbol));
    styleButton(button, highlighted);
    buttons_->addWidget(button);
    actions_ << button;
    return button;
}

// A null pointer, or a button that did not come from addButton(), leaves all action buttons plain.
void DialogFrame::setDefaultButton(QPushButton* chosen) {
    for (QPushButton* button : std::as_const(actions_))
        styleButton(button, button == chosen);
}

// Can be called again at any time: icon, default state and style sheet are all set anew. The icon
// turns white on the filled button, where the blue one would hardly show.
void DialogFrame::styleButton(QPushButton* button, bool highlighted) {
    const QVariant symbol = button->property(kSymbolProperty);
    if (symbol.isValid())
        button->setIcon(symbolIcon(static_cast<Symbol>(symbol.toInt()),
                                   highlighted ? QColor(Qt::white) : QColor::fromRgba(kSymbolBlue), 18));
    button->setDefault(highlighted);
    if (highlighted) {
        button->setStyleSheet(QStringLiteral("QPushButton { background: #1A40CB; color: white; border: none;"
                                             " border-radius: 6px; padding: 0 18px; font-weight: 600; }"
                                             "QPushButton:hover { background: #2A52E0; }"
                                             // Otherwise a disabled "save" looks ready to press.
                                             "QPushButton:disabled { background: rgba(26, 64, 203, 90);"
                                             " color: rgba(255, 255, 255, 190); }"));
    } else {
        // Keeps a plain button from taking over as the default when it gets the focus.
        button->setAutoDefault(false);
        button->setStyleSheet(QStringLiteral("QPushButton { padding: 0 16px; }"));
    }
}

void DialogFrame::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillRect(rect(), palette().color(QPalette::Window));
    p.setPen(QPen(palette().color(QPalette::Mid), 1));
    // The half pixel inset puts the one pixel pen on whole pixels and inside the window.
    p.drawPath(cardPath(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5)));
}

void DialogFrame::resizeEvent(QResizeEvent* event) {
    // The window system cuts the corners off: without a compositor a
    // see-through window would show black where they were.
    setMask(QRegion(cardPath(QRectF(rect())).toFillPolygon().toPolygon()));
    QDialog::resizeEvent(event);
}

void DialogFrame::showEvent(QShowEvent* event) {
    // Only a light dialog needs the filter, and only while it is shown. Removing it in hideEvent()
    // is harmless for a firm one that never installed it.
    if (dismiss_ == Dismiss::OnOutsideClick)
        qApp->installEventFilter(this);
    QDialog::showEvent(event);
}

void DialogFrame::hideEvent(QHideEvent* event) {
    qApp->removeEventFilter(this);
    QDialog::hideEvent(event);
}

// Follows the parents across window borders, so a dialog opened with this one as its parent counts
// as inside, and clicks in it do not close this one.
bool DialogFrame::holds(const QWidget* widget) const {
    for (const QWidget* w = widget; w; w = w->parentWidget())
        if (w == this)
            return true;
    return false;
}

bool DialogFrame::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseButtonRelease:
    case QEvent::Wheel:
    case QEvent::ContextMenu:
        break;
    default:
        return false;
    }
    // Objects that are not widgets, such as the native window that receives a mouse event first,
    // are let through; the event is judged when it reaches the widget.
    auto* widget = qobject_cast<QWidget*>(watched);
    if (!widget || !isVisible() || holds(widget))
        return false;
    // The last filter installed sees the click first, so only the dialog on
    // top closes; the one it was opened from stays.
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::MouseButtonDblClick)
        done(NoResult);
    return true;
}

// A firm dialog does nothing here, which is what makes it ignore Escape. Its buttons still work
// because cancel() calls done() directly.
void DialogFrame::reject() {
    // Escape and a click outside: the dialog goes without a result.
    if (dismiss_ == Dismiss::OnOutsideClick)
        done(NoResult);
}

void DialogFrame::placeAround(const QPoint& centre) {
    adjustSize();
    const QRect room = app::availableArea(parentWidget() ? parentWidget()->window() : this);
    // Lowering the maximum also shrinks a dialog that is already larger, so size() below is the
    // final one. With 560 by 900 in a room of 1920 by 700, the height limit becomes 700 and the
    // width limit stays. An empty room is skipped, as it would limit the dialog to nothing.
    if (!room.isEmpty())
        setMaximumSize(maximumSize().boundedTo(room.size()));
    QRect wanted(QPoint(), size());
    wanted.moveCenter(centre);
    setGeometry(app::fitInto(wanted, room));
}

// The dialog must be created with new and not be used after it closes. Placing it before show()
// keeps it from appearing elsewhere and jumping. Without a parent it is centred on the available
// screen area.
void DialogFrame::present() {
    setAttribute(Qt::WA_DeleteOnClose);
    QWidget* anchor = parentWidget() ? parentWidget()->window() : nullptr;
    placeAround(anchor ? anchor->mapToGlobal(anchor->rect().center()) : app::availableArea(this).center());
    show();
    raise();
    activateWindow();
}

} // namespace sorvel::ui
