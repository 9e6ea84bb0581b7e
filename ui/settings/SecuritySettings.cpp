/*
 * Lets the user set two delays and two switches, and stores each change in SecurityPrefs at once,
 * with no separate step for saving. The constructor builds the controls, connects them to the
 * preferences and loads the switches. fillChoices() fills the two lists and selects the stored
 * delays; it belongs to the text bindings, so a language change translates the choices too. Stored
 * values are put into the controls with signals blocked, so that loading is not taken for a change
 * by the user.
 */
#include "SecuritySettings.h"

#include "SecurityPrefs.h"
#include "Translations.h"

#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {

// A label over its control, so that long translations wrap instead of squeezing the control.
QLabel* addCaption(QVBoxLayout* column, QWidget* parent, const QString& objectName) {
    // The caption is returned without text or buddy: the caller creates the control after it, so
    // that the layout keeps the caption on top, and then links the two.
    auto* caption = new QLabel(parent);
    caption->setObjectName(objectName);
    caption->setWordWrap(true);
    column->addSpacing(10);
    column->addWidget(caption);
    return caption;
}

// A check box whose text wraps: the box itself carries no text (a check box's text never wraps),
// the label beside it does, and a click on the label toggles the box.
class CheckLabel : public QLabel {
public:
    CheckLabel(QCheckBox* box, QWidget* parent)
        : QLabel(parent)
        , box_(box) {
        setWordWrap(true);
        setBuddy(box);
        setCursor(Qt::PointingHandCursor);
    }

protected:
    void mousePressEvent(QMouseEvent* event) override {
        // toggle() emits toggled just as a click on the box does, so the preference is stored
        // either way.
        box_->toggle();
        QLabel::mousePressEvent(event);
    }

private:
    QCheckBox* box_;
};

// The box needs its object name before this call, as the label's name is made from it:
// "lockWithSession" gives "lockWithSessionText". The text itself is set by the caller through the
// returned label.
QLabel* addCheck(QVBoxLayout* column, QWidget* parent, QCheckBox* box) {
    auto* row = new QHBoxLayout;
    row->setSpacing(6);
    row->addWidget(box, 0, Qt::AlignTop);
    auto* label = new CheckLabel(box, parent);
    label->setObjectName(box->objectName() + QStringLiteral("Text"));
    row->addWidget(label, 1);
    column->addLayout(row);
    return label;
}

// Puts value among the choices (one set elsewhere may be none of them) and selects it.
void select(QComboBox* box, int value, const QString& text) {
    // Choices are matched by their number, not their text. A value already listed is only
    // selected, so repeated calls add no second entry for it.
    int index = box->findData(value);
    if (index < 0) {
        int at = 0;
        while (at < box->count() && box->itemData(at).toInt() != 0 && box->itemData(at).toInt() < value)
            ++at;
        box->insertItem(value == 0 ? 0 : at, text, value);
        index = box->findData(value);
    }
    box->setCurrentIndex(index);
}

} // namespace

SecuritySettings::SecuritySettings(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("securitySettings"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(16, 12, 12, 8);
    column->setSpacing(4);

    auto* heading = new QLabel(this);
    heading->setObjectName(QStringLiteral("securityHeading"));
    QFont headingFont = heading->font();
    headingFont.setPixelSize(13);
    headingFont.setBold(true);
    heading->setFont(headingFont);
    texts_.text(heading, QStringLiteral("security"));
    column->addWidget(heading);

    QLabel* clipboardCaption = addCaption(column, this, QStringLiteral("clipboardClearCaption"));
    clipboard_ = new QComboBox(this);
    clipboard_->setObjectName(QStringLiteral("clipboardClear"));
    column->addWidget(clipboard_);
    clipboardCaption->setBuddy(clipboard_);

    QLabel* idleCaption = addCaption(column, this, QStringLiteral("idleLockCaption"));
    idle_ = new QComboBox(this);
    idle_->setObjectName(QStringLiteral("idleLock"));
    column->addWidget(idle_);
    idleCaption->setBuddy(idle_);

    column->addSpacing(10);
    session_ = new QCheckBox(this);
    session_->setObjectName(QStringLiteral("lockWithSession"));
    QLabel* sessionText = addCheck(column, this, session_);
    column->addSpacing(4);
    offline_ = new QCheckBox(this);
    offline_->setObjectName(QStringLiteral("offlineUnlock"));
    QLabel* offlineText = addCheck(column, this, offline_);
    // The check box's text does not wrap: a label under it says what the choice means.
    auto* offlineNote = new QLabel(this);
    offlineNote->setObjectName(QStringLiteral("offlineUnlockNote"));
    offlineNote->setWordWrap(true);
    offlineNote->setIndent(24);
    QFont noteFont = offlineNote->font();
    noteFont.setPixelSize(12);
    offlineNote->setFont(noteFont);
    offlineNote->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(offlineNote);

    // The captions and notes are local pointers, captured by copy; as children of this page they
    // exist for as long as it can call this.
    texts_.custom([=, this] {
        clipboardCaption->setText(app::tr("clipboard_clear"));
        idleCaption->setText(app::tr("idle_lock"));
        // The open list of choices is read under the same name as its box.
        clipboard_->view()->setAccessibleName(clipboardCaption->text());
        idle_->view()->setAccessibleName(idleCaption->text());
        sessionText->setText(app::tr("lock_with_session"));
        offlineText->setText(app::tr("offline_unlock"));
        offlineNote->setText(app::tr("offline_unlock_note"));
        clipboard_->setAccessibleName(app::tr("clipboard_clear"));
        idle_->setAccessibleName(app::tr("idle_lock"));
        // The two check boxes have no text of their own, so without these names a screen reader
        // would have nothing to say for them.
        session_->setAccessibleName(app::tr("lock_with_session"));
        offline_->setAccessibleName(app::tr("offline_unlock"));
        offline_->setAccessibleDescription(app::tr("offline_unlock_note"));
        fillChoices();
    });

    // activated reports only choices made by the user. The number stored is the item's data, not
    // its position or text: picking "2 minutes" stores 120 seconds.
    connect(clipboard_, &QComboBox::activated, this,
            [this](int index) { app::SecurityPrefs::setClipboardClearSeconds(clipboard_->itemData(index).toInt()); });
    connect(idle_, &QComboBox::activated, this,
            [this](int index) { app::SecurityPrefs::setIdleLockMinutes(idle_->itemData(index).toInt()); });
    // Unlike activated, toggled also fires when the code changes the state, which is why the
    // loading below blocks signals.
    connect(session_, &QCheckBox::toggled, this, [](bool on) { app::SecurityPrefs::setLockWithSession(on); });
    connect(offline_, &QCheckBox::toggled, this, [](bool on) { app::SecurityPrefs::setOfflineUnlock(on); });
    paintBoxes();
    {
        // Without the blockers setChecked() would write back the value that has just been read.
        // They end with this block, so later changes are stored.
        const QSignalBlocker a(session_), b(offline_);
        session_->setChecked(app::SecurityPrefs::lockWithSession());
        offline_->setChecked(app::SecurityPrefs::offlineUnlock());
    }
}

void SecuritySettings::fillChoices() {
    // Clearing and refilling moves the current index several times; blocked signals keep these
    // moves from looking like choices.
    const QSignalBlocker a(clipboard_), b(idle_);
    // A whole number of the larger unit reads better: 120 seconds is "2 minutes".
    const auto duration = [](int n, const char* unit, const char* larger) {
        // Zero has to be handled first: 0 % 60 is 0 as well, so it would otherwise read as zero of
        // the larger unit.
        if (n == 0)
            return app::tr("off");
        // 90 seconds stay 90 seconds, as 90 % 60 is 30, while 300 become 5 minutes. The same rule
        // serves minutes and hours: 240 minutes become 4 hours.
        const bool whole = n % 60 == 0;
        return app::tr(whole ? larger : unit).replace(QStringLiteral("{0}"), QString::number(whole ? n / 60 : n));
    };
    clipboard_->clear();
    for (int n : {0, 10, 30, 60, 120, 300})
        clipboard_->addItem(duration(n, "seconds_n", "minutes_n"), n);
    // The stored value may be one that is not in the list above. It gets its text from the same
    // function, so an added choice reads like the others: 45 is shown in seconds.
    const int storedSeconds = app::SecurityPrefs::clipboardClearSeconds();
    select(clipboard_, storedSeconds, duration(storedSeconds, "seconds_n", "minutes_n"));
    idle_->clear();
    for (int n : {0, 1, 5, 15, 30, 60, 120, 240})
        idle_->addItem(duration(n, "minutes_n", "hours_n"), n);
    // Counted in minutes, whereas the clipboard delay is in seconds; the two numbers must not be
    // mixed up.
    const int storedMinutes = app::SecurityPrefs::idleLockMinutes();
    select(idle_, storedMinutes, duration(storedMinutes, "minutes_n", "hours_n"));
}

void SecuritySettings::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    // The boxes carry a palette of their own, made from the page's, so it has to be made again
    // when the page's changes.
    if (event->type() == QEvent::PaletteChange)
        paintBoxes();
    QWidget::changeEvent(event);
}

void SecuritySettings::paintBoxes() {
    // In a dark palette the boxes' own ground is as dark as the page: they take the fields' colour.
    for (QCheckBox* box : {session_, offline_}) {
        // Starts from the page's palette, not the box's, so each call works from current colours
        // and not from the result of an earlier one. Only the ground of the box is replaced.
        QPalette colours = palette();
        colours.setColor(QPalette::Base, colours.color(QPalette::Button));
        box->setPalette(colours);
    }
}

} // namespace sorvel::ui
