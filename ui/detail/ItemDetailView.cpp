/*
 * Draws the page of the item selected in the vault and carries out its buttons. A new selection,
 * or a sync that names the shown item, goes through reload to loadShownItem, which reads the item,
 * its folder and its attachments in turn. The results go into the members after the last read, and
 * render then rebuilds the whole page from those members. Between renders, the eye button and a
 * one-second timer refresh the password and code rows in place. Within a load, code that follows a
 * co_await must first check that the view still exists and that no newer load has begun.
 */
#include "ItemDetailView.h"

#include "AppEvents.h"
#include "AttachmentFiles.h"
#include "FolderStore.h"
#include "HistoryDialog.h"
#include "Icons.h"
#include "ItemStore.h"
#include "Notices.h"
#include "OpenableLink.h"
#include "PasswordStrength.h"
#include "StorageConstants.h"
#include "Translations.h"
#include "vault/ShortcutKeys.h"
#include "WelcomePage.h"
#include "guards/ClipboardGuard.h"
#include "items/ItemActions.h"
#include "vault/VaultViewState.h"
#include "widgets/Avatars.h"
#include "widgets/Divider.h"
#include "widgets/ElidedLabel.h"
#include "widgets/StrengthBar.h"
#include "widgets/VoicePlayer.h"
#include "widgets/WrapAnywhereLabel.h"

#include <QAbstractButton>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QEvent>
#include <QFile>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLoggingCategory>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcDetail, "sorvel.ui")

using namespace Qt::StringLiterals;

const QColor BLUE = QColor::fromRgba(0xFF2196F3);
// Chooses the bin marker in the header and Restore instead of Edit below the card. Items with
// storage::STATUS_DELETED don't get that far: loadShownItem shows the empty page for them.
constexpr int TRASH_STATUS = 2;
// In logical pixels; buildCard multiplies it by the screen's pixel ratio before scaling the
// picture.
constexpr int IMAGE_WIDTH = 300;

// The raised card the fields sit on: rounded, filled with the theme's base
// colour, with a soft shadow under it.
class Card : public QWidget {
public:
    explicit Card(QWidget* parent)
        : QWidget(parent) {
        // The widget owns the effect once it is set. The blur is drawn outside the card's own
        // rectangle, so whatever holds the card needs margins, or the shadow is cut off. An alpha
        // of 60 out of 255 is about 24 % black.
        auto* shadow = new QGraphicsDropShadowEffect(this);
        shadow->setBlurRadius(14);
        shadow->setOffset(0, 2);
        shadow->setColor(QColor(0, 0, 0, 60));
        setGraphicsEffect(shadow);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // On a dark window the card is lifted by being lighter, as the shadow barely shows.
        const QColor window = palette().color(QPalette::Window);
        // Lightness runs from 0 to 255, so 128 splits dark themes from light ones. lighter(135)
        // multiplies the brightness by 1.35: a window grey of 40 gives a card of 54.
        p.setBrush(window.lightness() < 128 ? window.lighter(135) : palette().color(QPalette::Base));
        p.drawRoundedRect(QRectF(rect()), 5, 5);
    }
};

// Item texts are shown as typed: never read as markup.
QLabel* plainLabel(const QString& text, int pixelSize, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Set before the text, because a new QLabel guesses the format from its content and would
    // render a title that happens to look like HTML.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    QFont font = label->font();
    font.setPixelSize(pixelSize);
    label->setFont(font);
    return label;
}

QLabel* symbolLabel(Symbol symbol, const QColor& color, int size, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setPixmap(symbolIcon(symbol, color, size).pixmap(size, size));
    label->setFixedSize(size, size);
    return label;
}

// The object name is more than a label for tests or styles: render finds some of these buttons by
// it to add their shortcut to the tooltip. The accessible name starts out the same as the tooltip,
// and the copy buttons replace it with one that names their field.
QToolButton* iconButton(const QString& name, Symbol symbol, const char* tipKey, const char* labelKey,
                        QWidget* parent) {
    auto* button = new QToolButton(parent);
    button->setObjectName(name);
    button->setAutoRaise(true);
    button->setIcon(symbolIcon(symbol, BLUE, 20));
    button->setIconSize(QSize(20, 20));
    button->setCursor(Qt::PointingHandCursor);
    button->setToolTip(app::tr(tipKey));
    button->setAccessibleName(app::tr(tipKey));
    button->setAccessibleDescription(app::tr(labelKey));
    return button;
}

// An attachment's bytes, or none when they cannot be read.
QCoro::Task<std::optional<QByteArray>> readShownAttachment(storage::AttachmentKind kind, QString guid,
                                                          const char* what) {
    // The guid is a by-value parameter because the coroutine may be suspended while its caller's
    // string goes away. Failures end here as an empty result, so the caller can still show the
    // rest of the item.
    try {
        co_return co_await storage::AttachmentFiles::readAttachment(kind, guid);
    } catch (const std::exception& e) {
        qCWarning(lcDetail).nospace() << "reading " << what << " failed: " << e.what();
    }
    co_return std::nullopt;
}

// Four copy buttons read alike unless each says what it copies.
QString copyName(const QString& label) {
    return app::tr("copy_named").replace(QStringLiteral("{0}"), label);
}

// One field of the card: its symbol, the label over the value, and room for
// buttons at the end.
struct Row {
    QWidget* widget;
    QVBoxLayout* texts;
    QLabel* value;
    QHBoxLayout* buttons;
};

// An empty string and no value differ here: an empty string still makes a value label, which the
// password and code rows fill later, while nullopt leaves Row::value null, as for the voice note
// and the image. The widgets and layouts belong to row.widget; the caller adds that to the card
// and may append to texts and buttons.
Row makeRow(const QString& name, Symbol symbol, const char* labelKey, const std::optional<QString>& value,
            QWidget* parent) {
    Row row;
    row.widget = new QWidget(parent);
    row.widget->setObjectName(u"row_"_s + name);
    auto* line = new QHBoxLayout(row.widget);
    line->setContentsMargins(16, 10, 10, 10);
    line->setSpacing(14);
    line->addWidget(symbolLabel(symbol, BLUE, 24, row.widget), 0, Qt::AlignVCenter);

    row.texts = new QVBoxLayout;
    row.texts->setSpacing(3);
    auto* label = plainLabel(app::tr(labelKey), 13, row.widget);
    label->setObjectName(u"label_"_s + name);
    label->setForegroundRole(QPalette::PlaceholderText);
    row.texts->addWidget(label);
    if (value) {
        // Wraps anywhere: a long password or link must not push the buttons
        // out of the pane. Each value has a copy button instead of selection.
        row.value = new WrapAnywhereLabel(*value, row.widget);
        QFont font = row.value->font();
        font.setPixelSize(16);
        row.value->setFont(font);
        row.value->setObjectName(u"value_"_s + name);
        row.value->setAccessibleDescription(app::tr(labelKey));
        row.texts->addWidget(row.value);
    } else {
        row.value = nullptr;
    }
    // The stretch gives the texts the spare width, which keeps the buttons at the right end
    // whatever the length of the value.
    line->addLayout(row.texts, 1);

    row.buttons = new QHBoxLayout;
    row.buttons->setSpacing(2);
    line->addLayout(row.buttons);
    return row;
}

// The callers in buildCard pass secret as true for the password and the one-time code, and as
// false for the title, login name, link and notes.
void copyToClipboard(const QString& value, bool secret) {
    ClipboardGuard::instance().copy(value, secret);
}
} // namespace

ItemDetailView::ItemDetailView(QWidget* parent)
    : QWidget(parent) {
    // This layout lasts as long as the view; render swaps the single content widget inside it.
    column_ = new QVBoxLayout(this);
    column_->setContentsMargins(0, 0, 0, 0);
    voice_ = new VoicePlayer(this);
    // Each second, so that the countdown moves and the code turns over on time.
    codeClock_.setInterval(1000);
    connect(&codeClock_, &QTimer::timeout, this, &ItemDetailView::updateCode);

    connect(&VaultViewState::instance(), &VaultViewState::selectedItemIdChanged, this,
            &ItemDetailView::reload);
    app::AppEvents::instance().subscribe(&app::AppEvents::ItemsSynced, this,
                                         [this](const QStringList& guids) {
                                             // The selected id hasn't changed after a sync, so
                                             // loadShownItem would take the item as already loaded
                                             // and return. Forgetting the last id makes it read
                                             // the new values.
                                             if (item_ && item_->guid && guids.contains(*item_->guid)) {
                                                 lastLoadedId_.reset();
                                                 reload();
                                             }
                                         });

    // Drawn once before the first load, so the pane has content while the load waits for storage.
    render();
    reload();
}

ItemDetailView::~ItemDetailView() {
    // The player is a child of this view, so it still exists here; QObject deletes it after this
    // body has run.
    voice_->release();
}

void ItemDetailView::showNothing() {
    // The key and the timer are cleared here because render returns early without an item and
    // doesn't reach the code in buildCard that would stop the clock.
    codeKey_.reset();
    codeClock_.stop();
    item_.reset();
    folder_.reset();
    image_.reset();
    voice_->close();
    render();
}

std::optional<storage::ItemRecord> ItemDetailView::shownItem() const {
    // Uses the same test as render, so the caller gets an item just when the page draws one.
    // During a load this is still the previous item.
    if (item_ && folder_)
        return item_;
    return std::nullopt;
}

void ItemDetailView::reload() {
    // The view and the id are parameters, not captures: parameters are copied into the coroutine's
    // frame, whereas captures would die with this temporary lambda at the first suspension. The
    // returned task is dropped and the work runs on without it, so an exception has to be caught
    // inside.
    [](ItemDetailView* view, qint64 id) -> QCoro::Task<> {
        QPointer<ItemDetailView> self(view);
        try {
            co_await view->loadShownItem(id);
        } catch (...) {
            // Nothing may end the program; and the page must never show one
            // item while its actions work on another.
            qCWarning(lcDetail) << "loading the item stopped unexpectedly";
            if (self)
                self->showNothing();
        }
        // Sent for every call that the view outlives, including those that failed, were overtaken
        // or found the item already loaded. A receiver can't take it as proof that a new item is
        // on the page.
        if (self)
            emit self->loadFinished();
    }(this, VaultViewState::instance().selectedItemId());
}

QCoro::Task<> ItemDetailView::loadShownItem(qint64 id) {
    // The id is noted before the reading starts, so a second reload for the same item neither
    // repeats the work nor overtakes the load under way.
    if (lastLoadedId_ == id)
        co_return;
    lastLoadedId_ = id;
    if (id == -1)
        co_return;
    // Each load takes the next number and compares it after every wait. If item A's load took 5
    // and the user then picks item B, which takes 6, A's load wakes, finds 5 is not 6 and returns
    // without touching the page.
    const quint64 generation = ++generation_;
    QPointer<ItemDetailView> self(this);
    // A later selection (or a closed view) makes this load's results stale.
    const auto overtaken = [&] {
        // The order matters: generation_ is a member, so it may be read only once self has shown
        // that the view is still there.
        return !self || generation != generation_;
    };

    voice_->renew();

    std::optional<storage::ItemRecord> item;
    std::optional<storage::FolderRecord> folder;
    try {
        item = co_await storage::ItemStore::getItem(id);
        if (overtaken())
            co_return;
        if (item)
            folder = co_await storage::FolderStore::getFolder(item->classId);
    } catch (const std::exception& e) {
        qCWarning(lcDetail) << "reading the item failed:" << e.what();
        // An item whose folder could not be read counts as not loaded, because the header and
        // shownItem need both.
        item.reset();
    }
    // Checked again before showNothing, since an outdated load that failed would otherwise blank
    // the page of a newer selection.
    if (overtaken())
        co_return;
    if (!item || !folder || item->status == storage::STATUS_DELETED) {
        // Gone (deleted here or on another computer), or its folder
        // unreadable: the empty picture, not the item before.
        showNothing();
        co_return;
    }

    std::optional<QByteArray> image;
    std::optional<QByteArray> audio;
    if (item->guid) {
        // An attachment that cannot be read is shown as missing, not as a failed item.
        if (item->isImage >= 1) {
            image = co_await readShownAttachment(storage::AttachmentKind::Image, *item->guid, "the image");
            if (overtaken())
                co_return;
        }
        if (item->isAudio >= 1) {
            audio = co_await readShownAttachment(storage::AttachmentKind::Audio, *item->guid, "the voice note");
            if (overtaken())
                co_return;
        }
    }

    // From here to render nothing waits, so no click or timer can see the new picture or password
    // state beside the old item. The password starts hidden again after every completed load, also
    // when a sync reloads the same item.
    passwordShown_ = false;
    // Kept in a member so that a render after a language change can draw the bar without
    // estimating again.
    strength_ = passwords::PasswordStrength::estimate(item->password);
    image_ = std::move(image);
    // Closed before the scratch file is touched, as the path doesn't depend on the item and the
    // player may still hold the previous note.
    voice_->close();
    if (item->isAudio < 1) {
        try {
            // The item has no voice note, so the one left by an earlier item is taken off the
            // disk. The try is for tempAudioPath: QFile::remove reports failure by its return
            // value.
            QFile::remove(storage::AttachmentFiles::tempAudioPath());
        } catch (const std::exception& e) {
            qCWarning(lcDetail) << "no scratch folder for the voice note:" << e.what();
        }
    } else if (audio) {
        try {
            // Complete on disk before the player opens it.
            const QString path = storage::AttachmentFiles::tempAudioPath();
            storage::AttachmentFiles::writeFileAtomically(path, *audio);
            voice_->open(path);
        } catch (const std::exception& e) {
            qCWarning(lcDetail) << "preparing the voice note failed:" << e.what();
        }
    }
    // Moved last, as the lines above still read item. render needs both members and the player in
    // their final state.
    item_ = std::move(item);
    folder_ = std::move(folder);
    render();
}

// Translated texts are fixed when the widgets are built, so a new language means building the page
// again. It comes from the members without reading storage, and a revealed password stays
// revealed.
void ItemDetailView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        render();
    QWidget::changeEvent(event);
}

void ItemDetailView::render() {
    if (content_) {
        // Not deleted at once: a button of the old content may be on the stack.
        content_->hide();
        // Leaving the parent also takes the old content out of column_ and out of reach of
        // findChild on this view. It was hidden first because a widget without a parent is a
        // window of its own.
        content_->setParent(nullptr);
        content_->deleteLater();
    }
    content_ = new QWidget(this);
    column_->addWidget(content_);
    auto* layout = new QVBoxLayout(content_);

    if (!item_ || !folder_) {
        auto* picture = new QLabel(content_);
        picture->setObjectName(u"detail_empty"_s);
        picture->setAccessibleName(app::tr("no_item_selected"));
        picture->setPixmap(
            app::pictureAtWidth(u":/resource/images/img_empty.png"_s, 200, devicePixelRatioF()));
        picture->setAlignment(Qt::AlignCenter);
        layout->addStretch(1);
        layout->addWidget(picture, 0, Qt::AlignHCenter);
        layout->addSpacing(80);
        layout->addStretch(1);
        return;
    }

    layout->setContentsMargins(20, 14, 20, 0);
    layout->setSpacing(12);
    layout->addWidget(buildHeader(content_));

    auto* scroll = new QScrollArea(content_);
    scroll->setObjectName(u"detail_scroll"_s);
    scroll->setAccessibleName(app::tr("item_details"));
    scroll->setFrameShape(QFrame::NoFrame);
    // The inner widget follows the width of the viewport, which makes long values wrap instead of
    // scrolling sideways.
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* inner = new QWidget(scroll);
    inner->setAutoFillBackground(false);
    auto* innerColumn = new QVBoxLayout(inner);
    // Room for the card's shadow on every side.
    innerColumn->setContentsMargins(6, 6, 6, 20);
    innerColumn->setSpacing(24);
    innerColumn->addWidget(buildCard(inner));
    innerColumn->addWidget(buildActions(inner));
    innerColumn->addStretch(1);
    scroll->setWidget(inner);
    layout->addWidget(scroll, 1);

    // The buttons the vault screen's keys press say which keys those are.
    const std::pair<QString, QList<QKeySequence>> keyed[] = {{u"copy_password"_s, keys::copyPassword()},
                                                             {u"copy_login_name"_s, keys::copyLogin()},
                                                             {u"open_link"_s, keys::openLink()},
                                                             {u"edit_item"_s, keys::edit()},
                                                             {u"delete_item"_s, keys::trash()}};
    // Runs after the card and the actions are built, because it looks the buttons up by object
    // name and builds on their accessible names. A missing button is skipped: there is no
    // copy_password for an empty password, no open_link without a link and no edit_item for an
    // item in the trash. Renaming a button here or where it is made silently loses its shortcut
    // hint.
    for (const auto& [name, sequences] : keyed)
        if (auto* button = inner->findChild<QAbstractButton*>(name))
            button->setToolTip(keys::withKey(button->accessibleName(), sequences));
}

// Reads item_ and folder_ without a check; render calls it only when both are set. The same holds
// for buildCard and item_.
QWidget* ItemDetailView::buildHeader(QWidget* parent) {
    auto* header = new QWidget(parent);
    header->setObjectName(u"detail_header"_s);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(6, 0, 0, 0);
    row->setSpacing(0);
    if (item_->status == TRASH_STATUS) {
        auto* bin = symbolLabel(Symbol::Trash, BLUE, 30, header);
        bin->setObjectName(u"trash_symbol"_s);
        row->addWidget(bin);
        auto* marker = plainLabel(u" "_s + app::tr("trash") + u"  -  "_s, 14, header);
        marker->setObjectName(u"trash_marker"_s);
        row->addWidget(marker);
    }
    auto* folderAvatar = new FolderAvatar(folder_->id, folder_->color, folder_->icon.value_or(QString()),
                                          AvatarSize::Small, header);
    folderAvatar->setAccessibleName(folder_->name);
    row->addWidget(folderAvatar);
    // Long names end in "…" (the whole name in the tooltip) rather than widen the pane.
    auto* folderName = new ElidedLabel(u" "_s + folder_->name + u"  /  "_s, header);
    QFont folderFont = folderName->font();
    folderFont.setPixelSize(14);
    folderName->setFont(folderFont);
    folderName->setObjectName(u"header_folder"_s);
    row->addWidget(folderName);
    auto* itemAvatar =
        new ItemAvatar(item_->color, item_->icon.value_or(QString()), AvatarSize::Small, header);
    itemAvatar->setAccessibleName(item_->name);
    row->addWidget(itemAvatar);
    auto* title = new ElidedLabel(u" "_s + item_->name, header);
    title->setObjectName(u"header_title"_s);
    QFont font = title->font();
    font.setPixelSize(16);
    font.setWeight(QFont::Medium);
    title->setFont(font);
    // The title alone has a stretch, so it takes the width left over by the avatars and the folder
    // name.
    row->addWidget(title, 1);
    return header;
}

QWidget* ItemDetailView::buildCard(QWidget* parent) {
    auto* card = new Card(parent);
    card->setObjectName(u"detail_card"_s);
    auto* rows = new QVBoxLayout(card);
    rows->setContentsMargins(0, 6, 0, 6);
    rows->setSpacing(0);
    const storage::ItemRecord& item = *item_;

    // Title, login name and link: the value, and its buttons when there is one.
    const auto textRow = [&](const QString& name, Symbol symbol, const char* labelKey, const QString& value) {
        Row row = makeRow(name, symbol, labelKey, value, card);
        if (!value.isEmpty()) {
            if (name == u"link") {
                auto* open = iconButton(u"open_link"_s, Symbol::OpenLink, app::trKey("open_link"), labelKey,
                                        row.widget);
                connect(open, &QToolButton::clicked, this, &ItemDetailView::openLink);
                row.buttons->addWidget(open);
            }
            auto* copy =
                iconButton(u"copy_"_s + name, Symbol::Copy, app::trKey("copy"), labelKey, row.widget);
            copy->setAccessibleName(copyName(app::tr(labelKey)));
            // value and labelKey are captured by copy, because the click comes long after this
            // lambda's references have ended.
            connect(copy, &QToolButton::clicked, this,
                    [this, value, labelKey] { copyValue(value, labelKey, false); });
            row.buttons->addWidget(copy);
        }
        rows->addWidget(row.widget);
    };
    textRow(u"title"_s, Symbol::Title, app::trKey("title"), item.name);
    textRow(u"login_name"_s, Symbol::Account, app::trKey("login_name"), item.loginName);

    // The label starts empty and updatePassword fills it below, once the label and the eye button
    // exist, so a hidden password is not put into the label in plain form first.
    Row password = makeRow(u"password"_s, Symbol::Key, app::trKey("password"), QString(), card);
    passwordValue_ = password.value;
    strengthBar_ = new StrengthBar(password.widget);
    strengthBar_->setStrength(strength_);
    password.texts->addSpacing(4);
    password.texts->addWidget(strengthBar_, 0, Qt::AlignLeft);
    if (!item.password.isEmpty()) {
        passwordToggle_ = iconButton(u"toggle_password"_s, Symbol::Eye, app::trKey("display_password"),
                                     app::trKey("password"), password.widget);
        connect(passwordToggle_, &QToolButton::clicked, this, [this] {
            passwordShown_ = !passwordShown_;
            updatePassword();
        });
        password.buttons->addWidget(passwordToggle_);
        auto* copy = iconButton(u"copy_password"_s, Symbol::Copy, app::trKey("copy"), app::trKey("password"),
                                password.widget);
        copy->setAccessibleName(copyName(app::tr("password")));
        // Reads the password from item_ at the moment of the click instead of keeping another copy
        // in the handler.
        connect(copy, &QToolButton::clicked, this, [this] {
            if (item_)
                copyValue(item_->password, app::trKey("password"), true);
        });
        password.buttons->addWidget(copy);
    }
    rows->addWidget(password.widget);
    updatePassword();

    // A two-factor key kept in a note gives the code of the moment; the note
    // itself still shows as written below.
    codeKey_ = passwords::OneTimeCode::findInNotes({item.other1, item.other2, item.other3});
    if (codeKey_) {
        rows->addWidget(divider(card));
        Row code = makeRow(u"one_time_code"_s, Symbol::Lock, app::trKey("one_time_code"), QString(), card);
        codeValue_ = code.value;
        QFont digits = codeValue_->font();
        digits.setLetterSpacing(QFont::AbsoluteSpacing, 2);
        codeValue_->setFont(digits);
        codeLeft_ = plainLabel(QString(), 13, code.widget);
        codeLeft_->setObjectName(u"one_time_code_left"_s);
        codeLeft_->setForegroundRole(QPalette::PlaceholderText);
        code.texts->addWidget(codeLeft_);
        auto* copy = iconButton(u"copy_one_time_code"_s, Symbol::Copy, app::trKey("copy"),
                                app::trKey("one_time_code"), code.widget);
        copy->setAccessibleName(copyName(app::tr("one_time_code")));
        connect(copy, &QToolButton::clicked, this, [this] {
            // Computes the code for the moment of the click instead of taking the label's text,
            // which has a space in the middle and can be up to a tick old.
            if (codeKey_)
                copyValue(passwords::OneTimeCode::codeAt(*codeKey_, QDateTime::currentSecsSinceEpoch()),
                          app::trKey("one_time_code"), true);
        });
        code.buttons->addWidget(copy);
        rows->addWidget(code.widget);
        // Fills the row at once; the timer's first tick comes a second later. The key and both
        // labels must be set by now, or updateCode would just stop the clock.
        updateCode();
        codeClock_.start();
    } else {
        codeClock_.stop();
    }

    rows->addWidget(divider(card));
    textRow(u"link"_s, Symbol::Link, app::trKey("link"), item.url);

    // A local array, so the click handlers below copy their text out of it.
    const QString others[] = {item.other1, item.other2, item.other3};
    for (int i = 0; i < 3; ++i) {
        if (others[i].isEmpty())
            continue;
        rows->addWidget(divider(card));
        // The number is the note's own place, not its place among the rows shown: with the second
        // note empty, the page has other1 and other3, and their copy buttons are read out with 1
        // and 3.
        const QString name = u"other%1"_s.arg(i + 1);
        Row note = makeRow(name, Symbol::Note, app::trKey("other"), others[i], card);
        auto* copy =
            iconButton(u"copy_"_s + name, Symbol::Copy, app::trKey("copy"), app::trKey("other"), note.widget);
        copy->setAccessibleName(copyName(app::tr("other") + u' ' + QString::number(i + 1)));
        connect(copy, &QToolButton::clicked, this,
                [this, value = others[i]] { copyValue(value, app::trKey("other"), false); });
        note.buttons->addWidget(copy);
        rows->addWidget(note.widget);
    }

    // Depends on loadShownItem having opened the note before render. If the attachment could not
    // be read or written, the row is simply absent.
    if (voice_->present()) {
        rows->addWidget(divider(card));
        Row audio = makeRow(u"audio"_s, Symbol::Mic, app::trKey("audio"), std::nullopt, card);
        auto* play = new VoicePlayButton(voice_, audio.widget);
        play->setObjectName(u"play_audio"_s);
        audio.texts->addWidget(play, 0, Qt::AlignLeft);
        rows->addWidget(audio.widget);
    }

    if (image_) {
        QImage picture;
        if (picture.loadFromData(*image_)) {
            rows->addWidget(divider(card));
            Row image = makeRow(u"image"_s, Symbol::Image, app::trKey("image"), std::nullopt, card);
            auto* shown = new QLabel(image.widget);
            shown->setObjectName(u"item_image"_s);
            shown->setAccessibleName(app::tr("image"));
            const qreal ratio = devicePixelRatioF();
            // Scaled to device pixels and then marked with the ratio, so it stays sharp: at a
            // ratio of 1.5 the pixmap is 450 pixels wide and takes up 300 on the page. The height
            // follows in proportion, and a narrower picture is enlarged to the same width.
            QPixmap pixmap = QPixmap::fromImage(
                picture.scaledToWidth(qRound(IMAGE_WIDTH * ratio), Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
            shown->setPixmap(pixmap);
            image.texts->addWidget(shown, 0, Qt::AlignLeft);
            rows->addWidget(image.widget);
        } else {
            qCWarning(lcDetail) << "the image attachment is not a picture this program can show";
        }
    }
    return card;
}

QWidget* ItemDetailView::buildActions(QWidget* parent) {
    auto* actions = new QWidget(parent);
    actions->setObjectName(u"detail_actions"_s);
    auto* row = new QHBoxLayout(actions);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(20);
    row->addStretch(1);
    // Adds the button to the row as it makes it, so the order of the calls below is the order on
    // the page.
    const auto button = [&](const QString& name, Symbol symbol, const char* key) {
        auto* b = new QPushButton(symbolIcon(symbol, BLUE, 18), app::tr(key), actions);
        b->setObjectName(name);
        b->setAccessibleName(app::tr(key));
        b->setMinimumWidth(110);
        row->addWidget(b);
        return b;
    };
    if (item_->status == TRASH_STATUS) {
        connect(button(u"restore_item"_s, Symbol::Restore, app::trKey("restore")), &QPushButton::clicked,
                this, [this] { restoreShownItem(); });
    } else {
        connect(button(u"edit_item"_s, Symbol::Edit, app::trKey("edit")), &QPushButton::clicked, this,
                [this] {
                    // The item on the page, which a load under way has not replaced yet.
                    if (item_ && item_->id)
                        app::AppEvents::instance().fireEditItemRequested(*item_->id);
                });
    }
    connect(button(u"item_history"_s, Symbol::List, app::trKey("history")), &QPushButton::clicked, this, [this] {
        // The id is optional in the record, so it is tested before use, as in the handlers for
        // editing and deleting.
        if (item_ && item_->id)
            HistoryDialog::showFor(*item_->id, this);
    });
    connect(button(u"delete_item"_s, Symbol::Trash, app::trKey("delete")), &QPushButton::clicked, this,
            [this] {
                if (item_ && item_->id)
                    requestItemDeletion(*item_->id, this);
            });
    row->addStretch(1);
    return actions;
}

// Brings the value, its selectability and the eye button in line with passwordShown_. buildCard
// calls it for a new row and the eye button calls it after flipping the flag, so a toggle needs no
// new render.
void ItemDetailView::updatePassword() {
    if (!passwordValue_ || !item_)
        return;
    const QString& password = item_->password;
    // One "*" per UTF-16 code unit, so the length shows but nothing else.
    passwordValue_->setText(passwordShown_ ? password : QString(password.size(), u'*'));
    // The text can be selected with the mouse only while it is revealed; hidden, there would be
    // nothing but asterisks to select.
    passwordValue_->setTextInteractionFlags(passwordShown_ ? Qt::TextSelectableByMouse
                                                           : Qt::NoTextInteraction);
    // An item without a password gets no eye button, so there may be none to update.
    if (passwordToggle_) {
        const char* key = passwordShown_ ? app::trKey("hide_password") : app::trKey("display_password");
        passwordToggle_->setIcon(symbolIcon(passwordShown_ ? Symbol::EyeOff : Symbol::Eye, BLUE, 20));
        passwordToggle_->setToolTip(app::tr(key));
        passwordToggle_->setAccessibleName(app::tr(key));
    }
}

void ItemDetailView::updateCode() {
    if (!codeKey_ || !codeValue_ || !codeLeft_) {
        codeClock_.stop();
        return;
    }
    // Read once for both uses, so the code and the seconds left belong to the same moment even at
    // the turn of a period.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString code = passwords::OneTimeCode::codeAt(*codeKey_, now);
    // Read in two halves, as people type it.
    const qsizetype half = (code.size() + 1) / 2;
    codeValue_->setText(code.left(half) + u' ' + code.mid(half));
    // Screen readers get the code without the space added for the eye.
    codeValue_->setAccessibleName(code);
    codeLeft_->setText(app::tr("one_time_code_left")
                           .replace(QStringLiteral("{0}"),
                                    QString::number(passwords::OneTimeCode::secondsLeft(*codeKey_, now))));
}

// Takes the translation key, not the translated label, so the notice is in the language in use at
// the time of the click.
void ItemDetailView::copyValue(const QString& value, const char* labelKey, bool secret) {
    copyToClipboard(value, secret);
    app::showSuccessNotice(app::tr(labelKey) + app::tr("copied"));
}

void ItemDetailView::openLink() {
    if (!item_)
        return;
    const std::optional<QUrl> url = openableLink(item_->url);
    // A link that openableLink turns down and one that the desktop fails to open end in the same
    // notice; a rejected link isn't passed to the desktop at all.
    if (!url || !QDesktopServices::openUrl(*url))
        app::showFailureNotice(u"Can't open url."_s);
}

QCoro::Task<> ItemDetailView::restoreShownItem() {
    if (!lastLoadedId_)
        co_return;
    // The click handler drops the returned task, so an exception leaving this coroutine would
    // reach nobody; it is logged here instead.
    try {
        co_await storage::ItemStore::restoreItem(*lastLoadedId_);
    } catch (const std::exception& e) {
        qCWarning(lcDetail) << "restoring the item failed:" << e.what();
    }
}

} // namespace sorvel::ui
