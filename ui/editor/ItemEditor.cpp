/*
 * Builds the form on which an item is created or edited, and carries its values to storage. Fields
 * are filled from the view state's edited item, attachments follow asynchronously, and a baseline
 * snapshot taken after filling decides whether leaving needs a question. Pictures and voice notes
 * travel between this page and their dialogs through scratch files: an event announces a new file,
 * and the page reads the bytes back. save checks folder and title, copies everything into an
 * ItemDraft and stores it in a coroutine. Coroutines that come back to the page check a QPointer
 * first, because it may have closed meanwhile.
 */
#include "ItemEditor.h"

#include "AppEvents.h"
#include "AttachmentDialogs.h"
#include "AttachmentFiles.h"
#include "BlankCanvas.h"
#include "GeneratorDialog.h"
#include "Icons.h"
#include "ImagePanel.h"
#include "ItemDraft.h"
#include "ItemStore.h"
#include "Notices.h"
#include "PasswordStrength.h"
#include "SessionState.h"
#include "StorageConstants.h"
#include "SyncHooks.h"
#include "Translations.h"
#include "vault/VaultViewState.h"
#include "widgets/Avatars.h"
#include "widgets/ColorChooser.h"
#include "widgets/ColorText.h"
#include "widgets/DialogFrame.h"
#include "widgets/Divider.h"
#include "widgets/StrengthBar.h"
#include "widgets/VoicePlayer.h"

#include <QAbstractItemView>
#include <QAction>
#include <QComboBox>
#include <QCompleter>
#include <QDialog>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLoggingCategory>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QShortcut>
#include <QToolButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcEditor, "sorvel.ui")

using namespace Qt::StringLiterals;

const QColor BLUE = QColor::fromRgba(0xFF2196F3);
const QColor ERROR_RED = QColor::fromRgba(0xFFF44336);
// The drop-downs leave this much of the window to the panes beside them.
constexpr int DROP_DOWN_MARGIN = 830;
// Below this the fields would be too narrow to type into.
constexpr int MIN_FIELD_WIDTH = 200;
constexpr int MAX_LIST_HEIGHT = 300;
constexpr int FOLDER_ICON = 24;
// Dynamic property of an error label that holds the translation key of the message shown, so that
// a language change can translate the message again.
const char* const ERROR_KEY = "errorKey";

// The pixmap has side * ratio device pixels, while the painter works in logical units. The ratio
// must be set before the painter starts for that to hold, and the transparent fill is needed
// because a new pixmap's content is undefined.
QIcon folderIcon(qint64 id, const std::optional<QString>& color, const QString& icon, qreal ratio) {
    const int side = FolderAvatar::pictureSize(AvatarSize::Small);
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    FolderAvatar::paint(painter, QRect(0, 0, side, side), id, color, icon, AvatarSize::Small);
    return QIcon(pixmap);
}

// The palette button shows the colour itself.
QIcon swatch(const QColor& color, qreal ratio) {
    const int side = 22;
    QPixmap pixmap(QSize(side, side) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(QPen(QColor(128, 128, 128, 160), 1));
    painter.setBrush(color);
    // The circle spans 1.5 to 20.5 in each direction. Half of the 1 wide pen lies outside that, so
    // the outline reaches from 1 to 21 and is not clipped by the 22 wide picture.
    painter.drawEllipse(QRectF(1.5, 1.5, side - 3, side - 3));
    return QIcon(pixmap);
}

// An editable drop-down whose list narrows to the entries containing what is
// typed, in any case, and which never adds typed text as an entry.
QComboBox* filterableBox(const QString& name, QWidget* parent) {
    auto* box = new QComboBox(parent);
    box->setObjectName(name);
    box->setEditable(true);
    box->setInsertPolicy(QComboBox::NoInsert);
    QCompleter* completer = box->completer();
    completer->setFilterMode(Qt::MatchContains);
    completer->setCaseSensitivity(Qt::CaseInsensitive);
    completer->setCompletionMode(QCompleter::PopupCompletion);
    // On Enter and on leaving the box the combobox would swap the typed text
    // for the first entry equal to it in any case: a title would change case
    // behind the user's back, and of two folders of one name the first would
    // be taken unasked. What is typed stays as typed; entries are chosen from
    // the list.
    QObject::disconnect(box->lineEdit(), &QLineEdit::editingFinished, box, nullptr);
    QObject::disconnect(box->lineEdit(), &QLineEdit::returnPressed, box, nullptr);
    return box;
}

// The question before leaving a page with changes: "discard" leaves, "keep
// editing" (the default for Enter) stays.
class DiscardQuestion : public DialogFrame {
public:
    // The buttons only end the dialog with a result. Leaving the page is done by confirmLeave,
    // which listens for accepted.
    explicit DiscardQuestion(QWidget* parent)
        : DialogFrame(Dismiss::OnOutsideClick, parent) {
        setObjectName(u"discard_question"_s);
        setTitle(app::tr("discard_changes"));
        QPushButton* discard = addButton(u"discard"_s, app::tr("discard"), Symbol::Trash);
        QPushButton* keep = addButton(u"keep_editing"_s, app::tr("keep_editing"), Symbol::Edit, true);
        connect(discard, &QPushButton::clicked, this, [this] { acceptWithOk(); });
        connect(keep, &QPushButton::clicked, this, [this] { cancel(); });
    }
};

// As many rows as fit into the list's height limit.
void limitListHeight(QComboBox* box) {
    // The first entry's height stands for all rows. An empty list has none to measure, so the font
    // height plus 8 is used. With rows of 28 the limit gives (300 - 8) / 28 = 10 rows; a row
    // taller than the limit still gives 1.
    int row = box->count() > 0 ? box->view()->sizeHintForRow(0) : 0;
    if (row <= 0)
        row = box->fontMetrics().height() + 8;
    const int rows = qMax(1, (MAX_LIST_HEIGHT - 8) / row);
    box->setMaxVisibleItems(rows);
    box->completer()->setMaxVisibleItems(rows);
    box->view()->setMaximumHeight(MAX_LIST_HEIGHT);
    box->completer()->popup()->setMaximumHeight(MAX_LIST_HEIGHT);
}

// The combobox keeps its list in step with the text; this puts the text back
// after the list has been rebuilt.
void setBoxText(QComboBox* box, const QString& text) {
    // Setting the index to -1 empties the line edit, so the text has to be set after it. Signals
    // are blocked because this is no choice by the user. Afterwards the box has no current entry:
    // for folders, the choice lives in selectedFolderId_ alone.
    const QSignalBlocker block(box);
    box->setCurrentIndex(-1);
    box->setEditText(text);
}

// A scratch file a dialog left for the editor (temp.m4a, temp.png); none, with
// a warning, when it cannot be read. Finding the scratch folder may throw.
std::optional<QByteArray> readScratchFile(QString (*pathOf)(), const char* what, bool missingIsQuiet) {
    // The path is looked up through a function pointer so that the call happens inside this try
    // block and a failure ends in the same warning and empty result as an unreadable file.
    try {
        QFile file(pathOf());
        if (missingIsQuiet && !file.exists())
            return std::nullopt;
        if (!file.open(QIODevice::ReadOnly)) {
            qCWarning(lcEditor) << what << "cannot be read:" << file.errorString();
            return std::nullopt;
        }
        return file.readAll();
    } catch (const std::exception& e) {
        qCWarning(lcEditor) << what << "cannot be read:" << e.what();
        return std::nullopt;
    }
}
} // namespace

ItemEditor::ItemEditor(Mode mode, DetailPageCallbacks callbacks, QWidget* parent)
    : QWidget(parent)
    , mode_(mode)
    , callbacks_(std::move(callbacks)) {
    setObjectName(mode == Mode::New ? u"item_new"_s : u"item_edit"_s);
    // Must exist before buildForm, which hands the player to the audio panel.
    voice_ = new VoicePlayer(this);
    buildForm();

    auto& events = app::AppEvents::instance();
    events.subscribe(&app::AppEvents::ImageEdited, this, [this] { imageEdited(); });
    events.subscribe(&app::AppEvents::AudioSaved, this, [this] { audioSaved(); });
    voice_->renew();

    auto& state = VaultViewState::instance();
    connect(&state, &VaultViewState::foldersChanged, this, [this] {
        rebuildFolderEntries();
        if (mode_ == Mode::Edit)
            qDebug().noquote() << "on build";
    });
    // The edited item may become available only after the page was built. fillFromEditedItem is
    // therefore called both from here and directly below, and its own guard lets only one call
    // fill the form.
    connect(&state, &VaultViewState::editedItemChanged, this, &ItemEditor::fillFromEditedItem);

    // The lambda captures nothing on purpose: the closure is gone once the coroutine suspends,
    // whereas parameters are kept in the coroutine's frame. The other coroutines started on this
    // page follow the same pattern.
    [](ItemEditor* editor) -> QCoro::Task<> {
        try {
            co_await editor->loadTitleSuggestions();
        } catch (const std::exception& e) {
            qCWarning(lcEditor) << "reading the titles failed:" << e.what();
        }
    }(this);

    rebuildFolderEntries();
    if (mode_ == Mode::Edit) {
        qDebug().noquote() << "on build";
        fillFromEditedItem();
    }
    updateStrength();
    // Taken after the form has its starting values, so that these do not count as changes. When
    // the edited item arrives later, fillFromEditedItem takes the snapshot anew.
    baseline_ = snapshot();

    auto* saveKey = new QShortcut(QKeySequence::Save, this);
    // Limits the key to the time the focus is on this page or a child of it, so it does not act
    // while another pane of the window has the focus.
    saveKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(saveKey, &QShortcut::activated, this, &ItemEditor::save);
    auto* escapeKey = new QShortcut(QKeySequence(Qt::Key_Escape), this);
    escapeKey->setContext(Qt::WidgetWithChildrenShortcut);
    connect(escapeKey, &QShortcut::activated, this, &ItemEditor::escape);
}

// Looking up the scratch path may throw, and an exception that leaves a destructor ends the
// program; hence the try block around mere cleanup.
ItemEditor::~ItemEditor() {
    app::AppEvents::instance().disconnect(this);
    voice_->release();
    try {
        const QString picture = storage::AttachmentFiles::tempImagePath();
        if (QFile::exists(picture))
            QFile::remove(picture);
    } catch (const std::exception& e) {
        qCWarning(lcEditor) << "removing the scratch picture failed:" << e.what();
    }
}

// --- Building ----------------------------------------------------------------

void ItemEditor::buildForm() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 14, 20, 14);
    column->setSpacing(10);

    pageTitle_ = new QLabel(this);
    pageTitle_->setObjectName(u"editor_title"_s);
    QFont titleFont = pageTitle_->font();
    titleFont.setPixelSize(20);
    titleFont.setWeight(QFont::Medium);
    pageTitle_->setFont(titleFont);
    texts_.text(pageTitle_, mode_ == Mode::New ? app::trKey("new_item") : app::trKey("edit"));
    column->addWidget(pageTitle_);

    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(u"editor_scroll"_s);
    texts_.name(scroll, QStringLiteral("item_editor"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    auto* form = new QWidget(scroll);
    auto* grid = new QGridLayout(form);
    grid->setContentsMargins(0, 6, 12, 12);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(8);
    // The empty space goes to the last column. The fields in column 1 have a fixed width and stay
    // next to their labels.
    grid->setColumnStretch(2, 1);
    int row = 0;

    // Puts the label into the current row without moving on; adding the field afterwards advances
    // row. The call must therefore come before the field's own addWidget, and the input needs its
    // object name by then, since the label's name is derived from it.
    const auto labelFor = [&](const char* key, QWidget* input) {
        auto* label = new QLabel(form);
        label->setObjectName(u"label_"_s + input->objectName());
        texts_.text(label, QString::fromLatin1(key));
        label->setBuddy(input);
        grid->addWidget(label, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
        return label;
    };
    // Takes up a row of its own below the field. The line stays hidden until setError gives it a
    // message.
    const auto errorLine = [&](const QString& name) {
        auto* line = new QLabel(form);
        line->setObjectName(name);
        QPalette palette = line->palette();
        palette.setColor(QPalette::WindowText, ERROR_RED);
        line->setPalette(palette);
        line->hide();
        grid->addWidget(line, row++, 1);
        return line;
    };

    // Only Edit mode has the icon row. In New mode iconBox_, avatar_ and colorButton_ are not
    // created, which is why code shared by both modes tests iconBox_ or avatar_ before using them.
    // The row is built before its label because the label needs iconBox_ as its buddy.
    if (mode_ == Mode::Edit) {
        QWidget* icons = buildIconRow(form);
        labelFor(app::trKey("icon"), iconBox_);
        grid->addWidget(icons, row++, 1);
    }

    folderBox_ = filterableBox(u"folder_box"_s, form);
    folderBox_->setIconSize(QSize(FOLDER_ICON, FOLDER_ICON));
    folderIcon_ = folderBox_->lineEdit()->addAction(QIcon(), QLineEdit::LeadingPosition);
    folderIcon_->setVisible(false);
    // activated reports choices made by the user and textEdited reports typing; neither fires when
    // the code itself sets an index or a text. Rebuilding the list therefore cannot change the
    // chosen folder through these two connections.
    connect(folderBox_, &QComboBox::activated, this, &ItemEditor::folderChosen);
    connect(folderBox_->lineEdit(), &QLineEdit::textEdited, this, &ItemEditor::folderTextEdited);
    labelFor(app::trKey("folder"), folderBox_);
    grid->addWidget(folderBox_, row++, 1);
    folderError_ = errorLine(u"folder_error"_s);

    titleBox_ = filterableBox(u"title_box"_s, form);
    // Enter would otherwise swap what was typed for a suggestion differing in case.
    titleBox_->setDuplicatesEnabled(true);
    texts_.placeholder(titleBox_->lineEdit(), app::trKey("please_input_title"));
    labelFor(app::trKey("title"), titleBox_);
    grid->addWidget(titleBox_, row++, 1);
    titleError_ = errorLine(u"title_error"_s);

    grid->addWidget(divider(form), row++, 0, 1, 3);

    loginBox_ = textField(u"login_box"_s, app::trKey("login_name"), form);
    labelFor(app::trKey("login_name"), loginBox_);
    grid->addWidget(loginBox_, row++, 1);

    passwordBox_ = textField(u"password_box"_s, app::trKey("password"), form);
    labelFor(app::trKey("password"), passwordBox_);
    // row is not advanced here, because the "generate" button goes into the same row, one column
    // further.
    grid->addWidget(passwordBox_, row, 1);
    auto* generate = new QPushButton(form);
    generate->setObjectName(u"generate_password"_s);
    generate->setIcon(symbolIcon(Symbol::Key, palette().color(QPalette::Highlight), 16));
    texts_.text(generate, u"generate"_s);
    texts_.tooltip(generate, u"generate_password"_s);
    texts_.name(generate, u"generate_password"_s);
    connect(generate, &QPushButton::clicked, this, &ItemEditor::openGenerator);
    grid->addWidget(generate, row++, 2, Qt::AlignLeft);
    // Typing recomputes the bar; the clear button empties without it.
    connect(passwordBox_, &QLineEdit::textEdited, this, &ItemEditor::updateStrength);
    strengthBar_ = new StrengthBar(form);
    strengthBar_->setObjectName(u"strength_bar"_s);
    grid->addWidget(strengthBar_, row++, 1, Qt::AlignLeft);

    grid->addWidget(divider(form), row++, 0, 1, 3);

    linkBox_ = textField(u"link_box"_s, app::trKey("url"), form);
    labelFor(app::trKey("link"), linkBox_);
    grid->addWidget(linkBox_, row++, 1);

    const char* otherKeys[] = {app::trKey("other1"), app::trKey("other2"), app::trKey("other3")};
    for (int i = 0; i < 3; ++i) {
        auto* box = new QPlainTextEdit(form);
        box->setObjectName(u"other%1_box"_s.arg(i + 1));
        // Tab moves on, as in every other field of the form.
        box->setTabChangesFocus(true);
        // Room for three lines of text plus 14 for the frame and margins: a line spacing of 16
        // gives a height of 62.
        box->setFixedHeight(box->fontMetrics().lineSpacing() * 3 + 14);
        const QString key = QString::fromLatin1(otherKeys[i]);
        texts_.custom([box, key] {
            box->setPlaceholderText(app::tr(key));
            box->setAccessibleName(app::tr(key));
        });
        labelFor(otherKeys[i], box);
        grid->addWidget(box, row++, 1);
        otherBoxes_[i] = box;
        sizedFields_ << box;
    }

    grid->addWidget(divider(form), row++, 0, 1, 3);
    audioPanel_ = new AudioPanel(true, voice_, form);
    connect(audioPanel_, &AudioPanel::newClicked, this, [this] { openAudioRecorder(this); });
    connect(audioPanel_, &AudioPanel::editClicked, this, [this] { openAudioRecorder(this); });
    connect(audioPanel_, &AudioPanel::deleteClicked, this, &ItemEditor::deleteAudio);
    grid->addWidget(audioPanel_, row++, 0, 1, 2);
    grid->addWidget(divider(form), row++, 0, 1, 3);
    imagePanel_ = new ImagePanel(true, form);
    connect(imagePanel_, &ImagePanel::newClicked, this, &ItemEditor::newImage);
    connect(imagePanel_, &ImagePanel::editClicked, this, &ItemEditor::editImage);
    connect(imagePanel_, &ImagePanel::deleteClicked, this, &ItemEditor::deleteImage);
    grid->addWidget(imagePanel_, row++, 0, 1, 2);
    // The unused row below the last panel takes the spare height, so that the rows above stay
    // together at the top.
    grid->setRowStretch(row, 1);

    scroll->setWidget(form);
    column->addWidget(scroll, 1);

    auto* actions = new QHBoxLayout;
    actions->setSpacing(20);
    actions->addStretch(1);
    saveButton_ = new QPushButton(this);
    saveButton_->setObjectName(u"save"_s);
    cancelButton_ = new QPushButton(this);
    cancelButton_->setObjectName(u"cancel"_s);
    texts_.text(saveButton_, app::trKey("save"));
    texts_.text(cancelButton_, app::trKey("cancel"));
    for (QPushButton* b : {saveButton_, cancelButton_}) {
        b->setMinimumWidth(110);
        actions->addWidget(b);
    }
    actions->addStretch(1);
    column->addLayout(actions);
    connect(saveButton_, &QPushButton::clicked, this, &ItemEditor::save);
    connect(cancelButton_, &QPushButton::clicked, this, [this] {
        if (callbacks_.cancel)
            callbacks_.cancel();
    });

    sizedFields_ << folderBox_ << titleBox_ << loginBox_ << passwordBox_ << linkBox_;
    // Sets the names that screen readers announce, together with the texts that depend on them.
    // The clear buttons come after the accessible names of their fields, because their text is
    // built from those names.
    texts_.custom([this] {
        folderBox_->setAccessibleName(app::tr("folder"));
        titleBox_->setAccessibleName(app::tr("title"));
        titleBox_->lineEdit()->setAccessibleName(app::tr("title"));
        folderBox_->lineEdit()->setAccessibleName(app::tr("folder"));
        titleBox_->view()->setAccessibleName(app::tr("title"));
        folderBox_->view()->setAccessibleName(app::tr("folder"));
        loginBox_->setAccessibleName(app::tr("login_name"));
        passwordBox_->setAccessibleName(app::tr("password"));
        linkBox_->setAccessibleName(app::tr("link"));
        folderIcon_->setText(app::tr("folder"));
        // Each field's clear button says which field it empties.
        for (QLineEdit* box : {loginBox_, passwordBox_, linkBox_})
            if (auto* clear = box->findChild<QAction*>(box->objectName() + u"_clear"_s))
                clear->setText(app::tr("clear_named").replace(QStringLiteral("{0}"), box->accessibleName()));
        saveButton_->setAccessibleName(app::tr("save"));
        cancelButton_->setAccessibleName(app::tr("cancel"));
        if (iconBox_) {
            iconBox_->setAccessibleName(app::tr("icon"));
            avatar_->setAccessibleName(app::tr("icon"));
            colorButton_->setAccessibleName(app::tr("select_color"));
            colorButton_->setToolTip(app::tr("select_color"));
        }
        for (QLabel* line : {folderError_, titleError_}) {
            // The message is looked up from the stored key rather than from the visible text,
            // which is still in the previous language. A line without a key stays empty.
            const QString key = line->property(ERROR_KEY).toString();
            line->setText(key.isEmpty() ? QString() : app::tr(key));
        }
        folderBox_->setAccessibleDescription(folderError_->text());
        titleBox_->setAccessibleDescription(titleError_->text());
    });
    updateDropDownWidths();
}

QWidget* ItemEditor::buildIconRow(QWidget* parent) {
    auto* row = new QWidget(parent);
    row->setObjectName(u"icon_row"_s);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(12);
    avatar_ = new ItemAvatar(colorToText(color_), QString(), AvatarSize::Large, row);
    avatar_->setObjectName(u"item_avatar"_s);
    line->addWidget(avatar_);
    iconBox_ = new QLineEdit(row);
    iconBox_->setObjectName(u"icon_box"_s);
    iconBox_->setFixedWidth(80);
    iconBox_->setAlignment(Qt::AlignCenter);
    // textChanged rather than textEdited, so that text set by code is cut to one character as
    // well, unless the caller blocks the signal.
    connect(iconBox_, &QLineEdit::textChanged, this, &ItemEditor::iconTextChanged);
    line->addWidget(iconBox_);
    colorButton_ = new QToolButton(row);
    colorButton_->setObjectName(u"color_button"_s);
    colorButton_->setIconSize(QSize(22, 22));
    colorButton_->setCursor(Qt::PointingHandCursor);
    connect(colorButton_, &QToolButton::clicked, this, &ItemEditor::chooseColor);
    line->addWidget(colorButton_);
    line->addStretch(1);
    return row;
}

QLineEdit* ItemEditor::textField(const QString& name, const char* placeholderKey, QWidget* parent) {
    auto* box = new QLineEdit(parent);
    box->setObjectName(name);
    texts_.placeholder(box, QString::fromLatin1(placeholderKey));
    // Our own clear button: the toolkit's reports a clear as typing, and the
    // password's strength must stay as it was.
    QAction* clear =
        box->addAction(symbolIcon(Symbol::Close, QColor(128, 128, 128), 16), QLineEdit::TrailingPosition);
    // buildForm finds the action again by this name to give it a text that includes the field's
    // name. Changing the suffix here means changing it there.
    clear->setObjectName(name + u"_clear"_s);
    clear->setVisible(false);
    texts_.custom([clear] {
        clear->setText(app::tr("clear"));
        clear->setToolTip(app::tr("clear"));
    });
    connect(clear, &QAction::triggered, box, &QLineEdit::clear);
    // Follows textChanged, so the button also appears when the field is filled by code, as with a
    // stored item or a generated password.
    connect(box, &QLineEdit::textChanged, clear,
            [clear](const QString& text) { clear->setVisible(!text.isEmpty()); });
    return box;
}

void ItemEditor::openGenerator() {
    auto* dialog = new GeneratorDialog(this);
    connect(dialog, &GeneratorDialog::chosen, this, [this](const QString& password) {
        // setText does not emit textEdited, the signal that updates the strength bar while typing,
        // so the bar has to be updated explicitly.
        passwordBox_->setText(password);
        updateStrength();
        passwordBox_->setFocus(Qt::OtherFocusReason);
    });
    dialog->present();
}

// Gives the fields what the window leaves beside the other panes: a window 1400 wide gives 1400 -
// 830 = 570. At 1000 the result would be 170, so the minimum of 200 applies.
void ItemEditor::updateDropDownWidths() {
    const int windowWidth = window() ? window()->width() : 0;
    const int width = qMax(MIN_FIELD_WIDTH, windowWidth - DROP_DOWN_MARGIN);
    for (QWidget* field : std::as_const(sizedFields_))
        field->setFixedWidth(width);
}

void ItemEditor::showEvent(QShowEvent* event) {
    // Done on the first show only; showing the page again leaves the focus where the user had put
    // it.
    if (!focusPlaced_) {
        // Ready to type at once, and Escape reaches the page.
        focusPlaced_ = true;
        (mode_ == Mode::New ? folderBox_ : titleBox_)->setFocus();
    }
    // The field widths depend on the top-level window, which is certain only once the page is
    // shown and may be another one at a later show. The event filter moves along, so that a single
    // window is watched at a time.
    QWidget* top = window();
    if (top != watchedWindow_) {
        if (watchedWindow_)
            watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        if (top && top != this)
            top->installEventFilter(this);
    }
    updateDropDownWidths();
    QWidget::showEvent(event);
}

bool ItemEditor::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedWindow_ && event->type() == QEvent::Resize)
        updateDropDownWidths();
    // The resize is only observed. Passing the event on keeps the window's own handling intact.
    return QWidget::eventFilter(watched, event);
}

void ItemEditor::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

// --- Folders and titles --------------------------------------------------------

void ItemEditor::rebuildFolderEntries() {
    folderEntries_.clear();
    for (const storage::FolderRecord& folder : VaultViewState::instance().folders()) {
        const qint64 id = folder.id.value_or(storage::NO_FOLDER_ID);
        // Nothing is created or moved into the trash from here.
        if (id == storage::TRASH_FOLDER_ID)
            continue;
        folderEntries_.append({id, folder.name, folder.color, folder.icon.value_or(QString())});
    }

    // Clearing the box wipes the line, and the first entry added to an empty combobox becomes
    // current and puts its name there. The text is therefore saved here and restored at the end.
    const QString typed = folderBox_->currentText();
    {
        const QSignalBlocker block(folderBox_);
        folderBox_->clear();
        const qreal ratio = devicePixelRatioF();
        for (const FolderEntry& entry : std::as_const(folderEntries_))
            folderBox_->addItem(folderIcon(entry.id, entry.color, entry.icon, ratio), entry.label, entry.id);
    }
    limitListHeight(folderBox_);

    QString text = typed;
    bool found = false;
    // Looks the chosen folder up by id, since its name may have changed. In Edit mode the line
    // then takes the folder's current name; in New mode the text stays as typed. When the folder
    // is no longer listed, only the symbol disappears: the text and selectedFolderId_ are left
    // alone.
    if (selectedFolderId_) {
        const int index = folderBox_->findData(*selectedFolderId_);
        if (index >= 0) {
            found = true;
            folderIcon_->setIcon(folderBox_->itemIcon(index));
            if (mode_ == Mode::Edit)
                text = folderBox_->itemText(index);
        }
    }
    folderIcon_->setVisible(found);
    setBoxText(folderBox_, text);
}

void ItemEditor::folderChosen(int index) {
    if (index < 0 || index >= folderBox_->count())
        return;
    selectFolder(folderBox_->itemData(index).toLongLong());
    // Rebuilding keeps the name just chosen as the line's text and leaves the box without a
    // current entry, so both modes end in the same state.
    if (mode_ == Mode::New) {
        rebuildFolderEntries();
        return;
    }
    // The box would draw the chosen entry's symbol beside the one the line
    // shows: it keeps the name only.
    setBoxText(folderBox_, folderBox_->itemText(index));
}

void ItemEditor::folderTextEdited(const QString& text) {
    // The box follows what is typed: a name that is exactly one folder's
    // chooses it, anything else leaves no folder chosen.
    selectFolder(resolveTypedFolder(text));
}

// Hands the draft code only ids and names. The trash is not among them, because
// rebuildFolderEntries leaves it out.
QList<storage::ItemDraft::Folder> ItemEditor::draftFolders() const {
    QList<storage::ItemDraft::Folder> folders;
    for (const FolderEntry& entry : folderEntries_)
        folders.append({entry.id, entry.label});
    return folders;
}

std::optional<qint64> ItemEditor::resolveTypedFolder(const QString& text) const {
    return storage::ItemDraft::folderNamed(draftFolders(), text);
}

// Records the choice and shows the matching symbol, but leaves the text to the caller: while the
// user types, rewriting the line would disturb the input. An id that is not in the list is still
// recorded, though without a symbol, and an error message already shown then stays.
void ItemEditor::selectFolder(std::optional<qint64> id) {
    selectedFolderId_ = id;
    const int index = id ? folderBox_->findData(*id) : -1;
    if (index >= 0)
        folderIcon_->setIcon(folderBox_->itemIcon(index));
    folderIcon_->setVisible(index >= 0);
    // A folder is named now: whatever was said about a missing one is past.
    if (index >= 0)
        setError(folderError_, nullptr);
}

QCoro::Task<> ItemEditor::loadTitleSuggestions() {
    // Created before the first suspension, while the page certainly exists. After the wait the
    // members may be touched only if the pointer is still set.
    QPointer<ItemEditor> self(this);
    const QList<storage::ItemRecord> items = co_await storage::ItemStore::listAllItems(storage::ItemRecord::Texts::Title);
    if (!self)
        co_return;
    QStringList titles;
    titles.reserve(items.size());
    for (const storage::ItemRecord& item : items)
        titles << item.name;
    setTitleSuggestions(titles);
}

void ItemEditor::setTitleSuggestions(const QStringList& titles) {
    // The titles may arrive while the user is typing. Refilling the list would replace the line's
    // text, so it is saved here and put back afterwards.
    const QString typed = titleBox_->currentText();
    {
        const QSignalBlocker block(titleBox_);
        titleBox_->clear();
        titleBox_->addItems(titles);
    }
    limitListHeight(titleBox_);
    setBoxText(titleBox_, typed);
}

// --- Edit mode: the item's values ---------------------------------------------

void ItemEditor::fillFromEditedItem() {
    // Fills the form at most once, so that a later change of the edited item does not overwrite
    // what has been typed. A folder the user has already chosen also prevents filling.
    if (mode_ != Mode::Edit || filled_ || selectedFolderId_)
        return;
    const std::optional<storage::ItemRecord>& edited = VaultViewState::instance().editedItem();
    if (!edited)
        return;
    filled_ = true;
    const storage::ItemRecord& item = *edited;
    // Set before rebuildFolderEntries runs below, which turns the id into the folder's name and
    // symbol.
    selectedFolderId_ = item.classId;
    setBoxText(titleBox_, item.name);
    loginBox_->setText(item.loginName);
    passwordBox_->setText(item.password);
    linkBox_->setText(item.url);
    otherBoxes_[0]->setPlainText(item.other1);
    otherBoxes_[1]->setPlainText(item.other2);
    otherBoxes_[2]->setPlainText(item.other3);
    // A colour picked before the item arrived wins over the stored one. Stored colours lack the
    // leading "#", which is added for parsing; a missing or empty one becomes the default colour.
    if (!colorChosen_) {
        const QString stored = item.color && !item.color->isEmpty() ? *item.color : DEFAULT_COLOR_TEXT;
        color_ = parseColorText(u"#"_s + stored);
    }
    {
        // Shown as stored; the one-character rule applies to what is typed.
        const QSignalBlocker block(iconBox_);
        iconBox_->setText(item.icon.value_or(QString()));
    }
    rebuildFolderEntries();
    // Needed because the blocked signal above did not reach iconTextChanged, which otherwise
    // updates the avatar.
    updateAvatar();
    updateStrength();
    // Until the stored files are read, a save must leave them as they are:
    // empty bytes here mean "not read yet", not "removed".
    const bool named = item.guid.has_value();
    keepStoredImage_ = named && item.isImage >= 1;
    keepStoredAudio_ = named && item.isAudio >= 1;
    // Taken while the attachments are still missing. loadAttachments adds them to the baseline
    // later, so that their arrival does not look like a change by the user.
    baseline_ = snapshot();

    // The record is passed by value: item refers to data owned by the view state, which can change
    // while the files are being read.
    [](ItemEditor* editor, storage::ItemRecord record) -> QCoro::Task<> {
        try {
            co_await editor->loadAttachments(std::move(record));
        } catch (...) {
            // loadAttachments handles its own failures; nothing may end the program.
            qCWarning(lcEditor) << "loading the attachments stopped unexpectedly";
        }
    }(this, item);
}

// Reads picture and voice note one after the other, each with its own failure handling, so that
// one unreadable file does not stop the other from loading. The page is checked after each wait.
// The results are applied together at the end, so the picture appears only when the voice note has
// been read too.
QCoro::Task<> ItemEditor::loadAttachments(storage::ItemRecord item) {
    QPointer<ItemEditor> self(this);
    std::optional<QByteArray> image;
    std::optional<QByteArray> audio;
    bool imageUnreadable = false;
    bool audioUnreadable = false;
    if (item.guid) {
        if (item.isImage >= 1) {
            try {
                image = co_await storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Image,
                                                                          *item.guid);
            } catch (const std::exception& e) {
                qCWarning(lcEditor) << "reading the image failed:" << e.what();
                imageUnreadable = true;
            }
            if (!self)
                co_return;
        }
        if (item.isAudio >= 1) {
            try {
                audio = co_await storage::AttachmentFiles::readAttachment(storage::AttachmentKind::Audio,
                                                                          *item.guid);
            } catch (const std::exception& e) {
                qCWarning(lcEditor) << "reading the voice note failed:" << e.what();
                audioUnreadable = true;
            }
            if (!self)
                co_return;
        }
    }
    // Kept apart from imageBytes_ and audioBytes_, which follow the user's edits. saveEdit passes
    // both versions to the draft.
    loadedImage_ = image;
    loadedAudio_ = audio;
    // A picture drawn or deleted during the reading takes precedence over the stored one. The
    // voice note below has its own flag, so touching one attachment does not hold back the other.
    if (!imageTouched_) {
        imageBytes_ = image;
        // Once the picture has been read, imageBytes_ speaks for itself and the flag is dropped.
        // After a failed read it stays set: the bytes are empty then, and a save must not take
        // that for a deletion.
        keepStoredImage_ = imageUnreadable;
        imagePanel_->setImage(imageBytes_);
        if (baseline_)
            baseline_->image = imageBytes_;
    }
    if (!audioTouched_) {
        audioBytes_ = audio;
        keepStoredAudio_ = audioUnreadable;
        if (baseline_)
            baseline_->audio = audioBytes_;
        prepareAudio();
    }
    updateStrength();
}

void ItemEditor::iconTextChanged(const QString& text) {
    const QString kept = keepOneCharacter(text);
    if (kept != text) {
        // Without the blocker, writing the shortened text back would call this method again from
        // within itself.
        const QSignalBlocker block(iconBox_);
        iconBox_->setText(kept);
    }
    updateAvatar();
}

// Counts a surrogate pair as one character and prefers what was typed last: "a" followed by "b"
// gives "b", and a pasted "hello" gives "o". "a" followed by an emoji is three units long, the
// second being a surrogate, so the two units after the "a" are kept. Text that begins with a pair
// keeps that pair.
QString ItemEditor::keepOneCharacter(const QString& text) {
    if (text.size() < 2)
        return text;
    if (text.at(0).isSurrogate())
        return text.left(2);
    if (text.at(1).isSurrogate())
        return text.mid(1, 2);
    return text.right(1);
}

void ItemEditor::chooseColor() {
    // The colour arrives through a callback, by which time the page may be gone; the callback
    // therefore holds a guarded pointer instead of this.
    QPointer<ItemEditor> self(this);
    ColorChooser::choose(this, color_, [self](const QColor& chosen) {
        if (!self)
            return;
        self->color_ = chosen;
        // Keeps fillFromEditedItem from replacing the chosen colour if the item's values arrive
        // only later.
        self->colorChosen_ = true;
        self->updateAvatar();
    });
}

void ItemEditor::updateAvatar() {
    // In New mode there is no icon row, and so nothing to update.
    if (!avatar_)
        return;
    avatar_->setValues(colorToText(color_), iconBox_->text());
    colorButton_->setIcon(swatch(color_, devicePixelRatioF()));
}

void ItemEditor::updateStrength() {
    strengthBar_->setStrength(passwords::PasswordStrength::estimate(passwordBox_->text()));
}

// --- Voice note ------------------------------------------------------------------

void ItemEditor::prepareAudio() {
    // Brings the scratch file and the player in line with audioBytes_. The player is closed first,
    // so that the file is not removed or replaced while it is playing. The old file goes even when
    // there are no new bytes; otherwise audioSaved could later pick up a leftover.
    voice_->close();
    try {
        const QString path = storage::AttachmentFiles::tempAudioPath();
        QFile::remove(path);
        if (audioBytes_) {
            // Complete on disk before the player opens it.
            storage::AttachmentFiles::writeFileAtomically(path, *audioBytes_);
            voice_->open(path);
        }
    } catch (const std::exception& e) {
        qCWarning(lcEditor) << "preparing the voice note failed:" << e.what();
    }
}

void ItemEditor::deleteAudio() {
    voice_->close();
    try {
        const QString path = storage::AttachmentFiles::tempAudioPath();
        if (QFile::exists(path))
            QFile::remove(path);
    } catch (const std::exception& e) {
        qCWarning(lcEditor) << "removing the scratch voice note failed:" << e.what();
    }
    // These three belong together. The touched flag stops a read still under way from bringing the
    // note back, and with the keep flag cleared, empty bytes mean "removed" instead of "not read
    // yet".
    audioTouched_ = true;
    keepStoredAudio_ = false;
    audioBytes_.reset();
}

void ItemEditor::audioSaved() {
    // A missing file is accepted without a warning and leaves the current note as it is.
    std::optional<QByteArray> bytes =
        readScratchFile(&storage::AttachmentFiles::tempAudioPath, "the new voice note", true);
    if (!bytes)
        return;
    audioTouched_ = true;
    keepStoredAudio_ = false;
    audioBytes_ = std::move(*bytes);
    voice_->renew();
    prepareAudio();
}

// --- Picture ---------------------------------------------------------------------

void ItemEditor::writeTempImage() {
    // The picture dialog is given only a path, so the current bytes have to be in the scratch file
    // before it opens. A failed write is logged and does not stop the caller.
    if (!imageBytes_)
        return;
    try {
        storage::AttachmentFiles::writeFileAtomically(storage::AttachmentFiles::tempImagePath(),
                                                      *imageBytes_);
    } catch (const std::exception& e) {
        qCWarning(lcEditor) << "writing the scratch picture failed:" << e.what();
    }
}

void ItemEditor::newImage() {
    // The white canvas stays attached even when the drawing is then cancelled.
    imageTouched_ = true;
    keepStoredImage_ = false;
    imageBytes_ = blankCanvas();
    imagePanel_->setImage(imageBytes_);
    writeTempImage();
    QString path;
    try {
        path = storage::AttachmentFiles::tempImagePath();
    } catch (const std::exception& e) {
        qCWarning(lcEditor) << "no scratch folder for the picture:" << e.what();
        return;
    }
    openImageEditor(this, path);
}

void ItemEditor::editImage() {
    // Written afresh each time, because the scratch file need not hold the current picture: one
    // loaded from storage has only been in memory so far.
    writeTempImage();
    QString path;
    try {
        path = storage::AttachmentFiles::tempImagePath();
    } catch (const std::exception& e) {
        qCWarning(lcEditor) << "no scratch folder for the picture:" << e.what();
        return;
    }
    openImageEditor(this, path);
}

void ItemEditor::deleteImage() {
    // The same trio as for the voice note: the late result of a read is ignored, and the empty
    // bytes count as a deletion. The scratch file may stay; it is rewritten before the next
    // editing and removed with the page.
    imageTouched_ = true;
    keepStoredImage_ = false;
    imageBytes_.reset();
    imagePanel_->setImage(imageBytes_);
}

void ItemEditor::imageEdited() {
    // Runs when the dialog announces the end of a save. Unlike with the voice note, a missing file
    // is worth a warning here, as the page wrote one before opening the dialog. If nothing can be
    // read, the picture held in memory stays.
    std::optional<QByteArray> bytes =
        readScratchFile(&storage::AttachmentFiles::tempImagePath, "the edited picture", false);
    if (!bytes)
        return;
    imageTouched_ = true;
    keepStoredImage_ = false;
    imageBytes_ = std::move(*bytes);
    imagePanel_->setImage(imageBytes_);
}

// --- Saving and leaving -------------------------------------------------------------

ItemEditor::Snapshot ItemEditor::snapshot() const {
    // Gathers what the user can change into one comparable value. The order of the texts carries
    // no meaning but must be the same each time, since snapshots are compared as a whole.
    Snapshot s;
    s.texts << folderBox_->currentText() << titleBox_->currentText() << loginBox_->text()
            << passwordBox_->text() << linkBox_->text();
    for (const QPlainTextEdit* box : otherBoxes_)
        s.texts << box->toPlainText();
    if (iconBox_)
        s.texts << iconBox_->text();
    // Stored besides the folder's text, because two folders may share a name: switching between
    // them changes the id only.
    s.folderId = selectedFolderId_;
    s.color = color_.rgba();
    s.image = imageBytes_;
    s.audio = audioBytes_;
    return s;
}

bool ItemEditor::hasChanges() const {
    // Without a baseline there is nothing to compare with, so the page counts as changed and the
    // user is asked rather than losing work.
    return !baseline_ || snapshot() != *baseline_;
}

// Shows the message for a key, or clears and hides the line when the key is null. The key itself
// is stored for a later language change, and the text also becomes the box's accessible
// description, so that a screen reader announces it with the field.
void ItemEditor::setError(QLabel* line, const char* key) {
    line->setProperty(ERROR_KEY, key ? QString::fromLatin1(key) : QString());
    line->setText(key ? app::tr(key) : QString());
    line->setVisible(key != nullptr);
    QComboBox* box = line == folderError_ ? folderBox_ : titleBox_;
    box->setAccessibleDescription(line->text());
}

void ItemEditor::save() {
    if (saving_)
        return;
    const QString folderText = folderBox_->currentText();
    // Resolves the folder again at save time from the current list, the recorded choice and the
    // text in the box, as the folders may have changed since the choice was made.
    const std::optional<qint64> folderId =
        storage::ItemDraft::resolveFolder(draftFolders(), selectedFolderId_, folderText);
    const QString title = titleBox_->currentText();
    const storage::ItemDraft::Check check = storage::ItemDraft::check(folderText, folderId, title);
    using Check = storage::ItemDraft::Check;
    if (check == Check::FolderNameEmpty || check == Check::FolderNotFound) {
        setError(folderError_, storage::ItemDraft::checkKey(check));
        return;
    }
    // The folder is settled before the title is looked at. With both wrong, only the folder's
    // message is set; on the next try it disappears and the title's may follow.
    setError(folderError_, nullptr);
    selectFolder(folderId);
    if (check == Check::TitleEmpty) {
        setError(titleError_, storage::ItemDraft::checkKey(check));
        return;
    }
    setError(titleError_, nullptr);

    if (mode_ == Mode::Edit) {
        saveEdit(*folderId);
        return;
    }

    storage::ItemDraft draft;
    draft.setFolder(*folderId);
    fillDraft(draft);
    // A new item has nothing in storage yet: there are no loaded bytes to compare with and no
    // stored file to keep.
    draft.setImage({imageBytes_, std::nullopt, false});
    draft.setAudio({audioBytes_, std::nullopt, false});
    // Set before the callback, so that confirmLeave lets the page go without asking, although the
    // form still differs from its baseline.
    saving_ = true;
    // The page closes first; the item list learns of the new row from ItemAdded.
    if (callbacks_.saved)
        callbacks_.saved();
    // Works on the draft alone, which was completed before the page closed. It must not use the
    // editor, which may no longer exist here.
    [](storage::ItemDraft item) -> QCoro::Task<> {
        try {
            co_await item.storeNew();
        } catch (const std::exception& e) {
            qCWarning(lcEditor) << "storing the new item failed:" << e.what();
            // The page has closed already: the notice is all that tells the user.
            const QString title = item.record().name;
            // Keeps the notice short: a title of 60 characters is shown whole, one of 61 becomes
            // its first 59 and an ellipsis, again 60 in all.
            const QString shown = title.size() > 60 ? title.left(59) + u'…' : title;
            app::showFailureNotice(app::tr("new_item_save_failed").replace(u"{0}"_s, shown));
        }
    }(std::move(draft));
}

// Copies only the fields both modes have. Colour and icon are added in saveEdit, since the form
// for a new item does not offer them.
void ItemEditor::fillDraft(storage::ItemDraft& draft) const {
    using Text = storage::ItemDraft::Text;
    draft.setText(Text::Title, titleBox_->currentText());
    draft.setText(Text::LoginName, loginBox_->text());
    draft.setText(Text::Password, passwordBox_->text());
    draft.setText(Text::Url, linkBox_->text());
    draft.setText(Text::Other1, otherBoxes_[0]->toPlainText());
    draft.setText(Text::Other2, otherBoxes_[1]->toPlainText());
    draft.setText(Text::Other3, otherBoxes_[2]->toPlainText());
}

void ItemEditor::saveEdit(qint64 folderId) {
    const std::optional<storage::ItemRecord>& edited = VaultViewState::instance().editedItem();
    if (!edited) {
        if (callbacks_.saved)
            callbacks_.saved();
        return;
    }
    // Starts from a copy of the stored record, so that values the form does not show are carried
    // along. The copy also keeps the work independent of the view state during the wait.
    storage::ItemDraft draft(*edited);
    draft.setFolder(folderId);
    fillDraft(draft);
    draft.setText(storage::ItemDraft::Text::Color, colorToText(color_));
    draft.setText(storage::ItemDraft::Text::Icon, iconBox_->text());
    // An attachment not read (yet) is left as stored, not deleted.
    draft.setImage({imageBytes_, loadedImage_, keepStoredImage_});
    draft.setAudio({audioBytes_, loadedAudio_, keepStoredAudio_});

    // Guards against a second save by shortcut or button while this one runs. Only a failure
    // resets it; after a success the page is about to close.
    saving_ = true;
    saveButton_->setEnabled(false);
    // The saved callback is passed as a copy, because callbacks_ belongs to the page and goes away
    // with it.
    [](QPointer<ItemEditor> editor, storage::ItemDraft work, std::function<void()> saved) -> QCoro::Task<> {
        try {
            const storage::ItemRecord stored = co_await work.storeEdit();
            // This and the selection below come after the store has succeeded, and they happen
            // even when the page has closed meanwhile. Only the callback further down depends on
            // the page.
            storage::SyncHooks::requestSync();
            VaultViewState::instance().setSelectedItemId(stored.id.value_or(-1));
        } catch (const std::exception& e) {
            qCWarning(lcEditor) << "saving the item failed:" << e.what();
            // The page stays with everything typed, so the save can be tried again.
            if (editor) {
                editor->saving_ = false;
                editor->saveButton_->setEnabled(true);
                app::showFailureNotice(app::tr("save_failed"));
            }
            co_return;
        }
        if (editor && saved)
            saved();
    }(QPointer<ItemEditor>(this), std::move(draft), callbacks_.saved);
}

void ItemEditor::escape() {
    confirmLeave([this] {
        if (callbacks_.cancel)
            callbacks_.cancel();
    });
}

// proceed runs at once when nothing can be lost, later when the user chooses "discard", or not at
// all. Callers must therefore put everything that belongs to leaving into proceed, and not after
// this call.
void ItemEditor::confirmLeave(std::function<void()> proceed) {
    // A question already open answers for every way out.
    if (discardQuestion_ && discardQuestion_->isVisible())
        return;
    // A save under way closes the page itself; a new item's page has closed already.
    if (saving_ || !hasChanges()) {
        proceed();
        return;
    }
    // One stray key or click must not throw typed work away: ask first.
    // Escape or a click beside the question keeps the work too.
    auto* question = new DiscardQuestion(this);
    // With the page as the connection's context, the answer has no effect once the page is gone,
    // so proceed cannot run on a destroyed page.
    connect(question, &QDialog::accepted, this, [proceed = std::move(proceed)] { proceed(); });
    discardQuestion_ = question;
    question->present();
}

} // namespace sorvel::ui
