/*
 * Two dialogs over the stored history of items: one lists an item's versions, shows the chosen
 * one's values and can restore it; the other lists items deleted elsewhere and opens the first for
 * the one picked. In both, showFor presents the dialog and then starts load, which waits for
 * storage, fills the list and emits loaded even after a failed read. List rows and versions_ share
 * their index, so the current row alone picks the version to show or restore. A wait may outlive
 * the dialog, hence the QPointer checks before members are touched again.
 */
#include "HistoryDialog.h"

#include "AppEvents.h"
#include "Icons.h"
#include "StorageConstants.h"
#include "Translations.h"
#include "vault/VaultViewState.h"
#include "widgets/WrapAnywhereLabel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>
#include <QVBoxLayout>

namespace sorvel::ui {

Q_LOGGING_CATEGORY(lcHistory, "sorvel.ui")

namespace {

const QColor BLUE(0x42, 0xA5, 0xF5);

QString whenText(const QDateTime& time) {
    return QLocale().toString(time.toLocalTime(), QLocale::ShortFormat);
}

// The cause as stored ("changed by sync") is the key's tail.
QString causeText(const QString& cause) {
    // For example "changed by sync" becomes history_cause_changed_by_sync. A result equal to the
    // key is taken as untranslated, and the stored cause is shown instead.
    QString key = u"history_cause_"_qs + cause;
    key.replace(u' ', u'_');
    const QString shown = app::tr(key.toUtf8().constData());
    return shown == key ? cause : shown;
}

// Stored field names and translation keys differ in places, such as link and url, or picture and
// image. A field missing from the table is shown under its stored name.
QString fieldText(const QString& field) {
    static const QHash<QString, const char*> keys{
        {u"title"_qs, "title"},       {u"login"_qs, "login_name"}, {u"password"_qs, "password"},
        {u"link"_qs, "url"},          {u"other1"_qs, "other1"},    {u"other2"_qs, "other2"},
        {u"other3"_qs, "other3"},     {u"folder"_qs, "folder"},    {u"colour"_qs, "history_field_colour"},
        {u"status"_qs, "history_field_status"}, {u"picture"_qs, "image"}, {u"voice"_qs, "history_field_voice"}};
    const auto key = keys.constFind(field);
    return key == keys.cend() ? field : app::tr(*key);
}

// Looks the id up among the present folders, so a version shows its folder's present name, not the
// one it had then. An id not found there reads as no folder for NO_FOLDER_ID and as a folder that
// is gone otherwise.
QString folderName(qint64 id) {
    for (const storage::FolderRecord& folder : VaultViewState::instance().folders())
        if (folder.id == id)
            return folder.unreadable ? app::tr("unreadable_folder") : folder.name;
    return app::tr(id == storage::NO_FOLDER_ID ? "no_folder" : "history_folder_gone");
}

QListWidget* makeList(QWidget* parent, const QString& objectName) {
    auto* list = new QListWidget(parent);
    list->setObjectName(objectName);
    list->setWordWrap(true);
    list->setTextElideMode(Qt::ElideRight);
    list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    list->setSpacing(2);
    return list;
}

QLabel* makeStatus(QWidget* parent) {
    auto* status = new QLabel(parent);
    status->setObjectName(u"historyStatus"_qs);
    status->setWordWrap(true);
    // Plain text keeps markup in a translation from being rendered as rich text.
    status->setTextFormat(Qt::PlainText);
    return status;
}

} // namespace

HistoryDialog::HistoryDialog(qint64 itemId, QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent)
    , itemId_(itemId) {
    setObjectName(u"historyDialog"_qs);
    setMaximumWidth(820);
    texts_.custom([this] { setTitle(app::tr("history"), Symbol::Restore); });
    addCloseButton();

    status_ = makeStatus(this);
    content()->addWidget(status_);

    auto* panes = new QHBoxLayout;
    panes->setSpacing(16);
    list_ = makeList(this, u"historyList"_qs);
    list_->setMinimumWidth(220);
    list_->setMaximumWidth(300);
    texts_.name(list_, u"history_versions"_qs);
    panes->addWidget(list_, 2);

    // The chosen version's values, read-only, scrolled when long.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(u"historyValuesScroll"_qs);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    values_ = new QWidget(scroll);
    values_->setObjectName(u"historyValues"_qs);
    // Each name above its value, as the detail view shows them: the value has
    // the whole width, and wrapped values get the height they need.
    auto* form = new QVBoxLayout(values_);
    form->setContentsMargins(0, 0, 8, 0);
    form->setSpacing(2);
    // Each key is used as the translation key, in the object name, in fields_ and as the name
    // showChosen compares. A key added here stays blank until showChosen gets a branch for it; the
    // password is filled by updatePassword instead.
    const char* const names[] = {"title", "login_name", "password", "url", "other1", "other2", "other3", "folder"};
    for (const char* key : names) {
        if (form->count() > 0)
            form->addSpacing(8);
        auto* label = new QLabel(values_);
        label->setForegroundRole(QPalette::PlaceholderText);
        // Long words (a token, a link) wrap anywhere rather than widen the pane.
        auto* value = new WrapAnywhereLabel(QString(), values_);
        value->setObjectName(u"historyValue_"_qs + QLatin1String(key));
        value->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        // Lets Tab reach each value, so its text can be selected and its accessible name read
        // without a mouse.
        value->setFocusPolicy(Qt::StrongFocus);
        value->setMinimumWidth(120);
        label->setBuddy(value);
        texts_.text(label, QString::fromLatin1(key));
        fields_.append({key, value});
        if (qstrcmp(key, "password") == 0) {
            password_ = value;
            auto* row = new QHBoxLayout;
            row->addWidget(value, 1);
            passwordToggle_ = new QToolButton(values_);
            passwordToggle_->setObjectName(u"historyTogglePassword"_qs);
            passwordToggle_->setAutoRaise(true);
            row->addWidget(passwordToggle_, 0, Qt::AlignTop);
            form->addWidget(label);
            form->addLayout(row);
            connect(passwordToggle_, &QToolButton::clicked, this, [this] {
                passwordShown_ = !passwordShown_;
                updatePassword();
            });
        } else {
            form->addWidget(label);
            form->addWidget(value);
        }
    }
    form->addStretch(1);
    scroll->setWidget(values_);
    // Sized for the values rather than to the first row's, within the screen (placeAround).
    scroll->setMinimumSize(420, 300);
    list_->setMinimumHeight(300);
    panes->addWidget(scroll, 3);
    content()->addLayout(panes, 1);

    restore_ = addButton(u"restoreVersion"_qs, QString(), Symbol::Restore, true);
    // Nothing is chosen until load has filled the list; showChosen then enables the button for a
    // readable version.
    restore_->setEnabled(false);
    // The button is created without text and gets it here. updatePassword joins in because the
    // toggle's tooltip and the accessible names are translated too.
    texts_.custom([this] {
        restore_->setText(app::tr("history_restore"));
        restore_->setAccessibleName(app::tr("history_restore"));
        updatePassword();
    });
    connect(restore_, &QPushButton::clicked, this, [this] { restoreChosen(); });
    connect(list_, &QListWidget::currentRowChanged, this, [this] { showChosen(); });
    // Runs the bindings after all the widgets they touch exist. The list is still empty, so
    // updatePassword finds no row and sets only the toggle's icon and names.
    texts_.apply();
    values_->setVisible(false);
}

// The dialog is presented first, so the reading notice can be seen while storage works. The caller
// may get the dialog back before the versions are in; loaded tells when they are.
HistoryDialog* HistoryDialog::showFor(qint64 itemId, QWidget* parent) {
    auto* dialog = new HistoryDialog(itemId, parent);
    dialog->present();
    dialog->load();
    return dialog;
}

QCoro::Task<void> HistoryDialog::load() {
    QPointer<HistoryDialog> alive(this);
    status_->setText(app::tr("history_reading"));
    QList<storage::ItemVersion> versions;
    bool failed = false;
    try {
        versions = co_await storage::ItemHistory::versions(itemId_);
    } catch (const std::exception& e) {
        qCWarning(lcHistory) << "reading the item's history failed:" << e.what();
        failed = true;
    }
    if (!alive)
        co_return;
    // versions_ must be in place before the list is filled: selecting row 0 below calls showChosen
    // at once, and that reads versions_ by row.
    versions_ = std::move(versions);
    list_->clear();
    for (const storage::ItemVersion& version : versions_) {
        QStringList differs;
        for (const QString& field : version.differs)
            differs << fieldText(field);
        const QString text = whenText(version.time) + u"\n"_qs + causeText(version.cause) +
                             (differs.isEmpty() ? QString() : u"\n"_qs + app::tr("history_differs") + u" "_qs +
                                                                  differs.join(u", "_qs));
        auto* row = new QListWidgetItem(text, list_);
        // Line breaks become commas in the accessible text; the copy is needed because replace
        // changes its string in place.
        row->setData(Qt::AccessibleTextRole, QString(text).replace(u'\n', u", "_qs));
    }
    // A failed read also leaves versions_ empty, so failed is tested first, or it would be
    // reported as an item without history.
    status_->setText(failed                ? app::tr("history_failed")
                     : versions_.isEmpty() ? app::tr("history_none")
                                           : app::tr("history_lead"));
    if (!versions_.isEmpty()) {
        list_->setCurrentRow(0);
        list_->setFocus();
    }
    emit loaded();
}

void HistoryDialog::showChosen() {
    const int row = list_->currentRow();
    const bool chosen = row >= 0 && row < versions_.size();
    values_->setVisible(chosen);
    // An unreadable version can be looked at but not restored, and busy_ keeps the button off when
    // another row is picked during a restore.
    restore_->setEnabled(chosen && !busy_ && !versions_.at(row).values.unreadable);
    if (!chosen)
        return;
    const storage::ItemRecord& v = versions_.at(row).values;
    // A newly chosen version starts with its password hidden, whatever the toggle showed for the
    // last one.
    passwordShown_ = false;
    for (const auto& [key, label] : std::as_const(fields_)) {
        const QString name = QString::fromLatin1(key);
        // The folder is found through classId, so it is still shown when the other values cannot
        // be read.
        if (v.unreadable && name != u"folder"_qs)
            label->setText(app::tr("unreadable_item"));
        else if (name == u"title"_qs)
            label->setText(v.name);
        else if (name == u"login_name"_qs)
            label->setText(v.loginName);
        else if (name == u"url"_qs)
            label->setText(v.url);
        else if (name == u"other1"_qs)
            label->setText(v.other1);
        else if (name == u"other2"_qs)
            label->setText(v.other2);
        else if (name == u"other3"_qs)
            label->setText(v.other3);
        else if (name == u"folder"_qs)
            label->setText(folderName(v.classId));
        // A readable version's password has no branch above, so what this line names for it is out
        // of date until updatePassword, which must come after the loop, writes the text and name.
        label->setAccessibleName(app::tr(key) + u": "_qs + label->text());
    }
    updatePassword();
}

// Reached from the toggle, from showChosen and from the language bindings, so it copes with no
// chosen row: the toggle is still updated and the password text is left alone.
void HistoryDialog::updatePassword() {
    const int row = list_ ? list_->currentRow() : -1;
    if (!password_ || !passwordToggle_)
        return;
    const char* key = passwordShown_ ? "hide_password" : "display_password";
    passwordToggle_->setIcon(symbolIcon(passwordShown_ ? Symbol::EyeOff : Symbol::Eye, BLUE, 20));
    passwordToggle_->setToolTip(app::tr(key));
    passwordToggle_->setAccessibleName(app::tr(key));
    if (row < 0 || row >= versions_.size())
        return;
    const storage::ItemRecord& v = versions_.at(row).values;
    // Keeps the unreadable notice that showChosen wrote; stars would suggest a password that could
    // be shown.
    if (v.unreadable)
        return;
    // One "*" per UTF-16 code unit, as the detail view hides it.
    password_->setText(passwordShown_ ? v.password : QString(v.password.size(), u'*'));
    // While the password is hidden, the accessible name says so instead of reading out the stars.
    password_->setAccessibleName(app::tr("password") + u": "_qs +
                                 (passwordShown_ ? v.password : app::tr("history_password_hidden")));
}

QCoro::Task<void> HistoryDialog::restoreChosen() {
    const int row = list_->currentRow();
    if (busy_ || row < 0 || row >= versions_.size())
        co_return;
    QPointer<HistoryDialog> alive(this);
    busy_ = true;
    restore_->setEnabled(false);
    const qint64 versionId = versions_.at(row).versionId;
    bool done = false;
    try {
        co_await storage::ItemHistory::restoreVersion(itemId_, versionId);
        done = true;
    } catch (const std::exception& e) {
        qCWarning(lcHistory) << "restoring a version failed:" << e.what();
    }
    // The result is announced before the check on the dialog, so the user learns of it even after
    // closing the dialog.
    if (done)
        app::AppEvents::instance().fireInfoNotice(app::tr("history_restored"));
    else
        app::AppEvents::instance().fireFailureNotice(app::tr("history_restore_failed"));
    if (!alive)
        co_return;
    // Cleared before showChosen, which would otherwise leave the restore button disabled after a
    // failure. On success the dialog closes, so the button is not enabled again.
    busy_ = false;
    if (done) {
        emit restored();
        acceptWithOk();
    } else {
        showChosen();
    }
}

void HistoryDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) {
        texts_.apply();
        // Folder names and unreadable notices are translated as values, not bound in texts_, so
        // they are written again here. This also hides a password that was being shown.
        showChosen();
    }
    DialogFrame::changeEvent(event);
}

// --- Items deleted elsewhere ---------------------------------------------------------

DeletedElsewhereDialog::DeletedElsewhereDialog(QWidget* parent)
    : DialogFrame(Dismiss::OnOutsideClick, parent) {
    setObjectName(u"deletedElsewhereDialog"_qs);
    setMaximumWidth(560);
    texts_.custom([this] { setTitle(app::tr("deleted_elsewhere"), Symbol::Trash); });
    addCloseButton();
    status_ = makeStatus(this);
    content()->addWidget(status_);
    list_ = makeList(this, u"deletedElsewhereList"_qs);
    texts_.name(list_, u"deleted_elsewhere"_qs);
    list_->setMinimumSize(380, 240);
    content()->addWidget(list_, 1);
    connect(list_, &QListWidget::itemActivated, this, &DeletedElsewhereDialog::open);
    connect(list_, &QListWidget::itemClicked, this, &DeletedElsewhereDialog::open);
    texts_.apply();
}

DeletedElsewhereDialog* DeletedElsewhereDialog::showFor(QWidget* parent) {
    auto* dialog = new DeletedElsewhereDialog(parent);
    dialog->present();
    dialog->load();
    return dialog;
}

QCoro::Task<void> DeletedElsewhereDialog::load() {
    QPointer<DeletedElsewhereDialog> alive(this);
    status_->setText(app::tr("history_reading"));
    QList<storage::DeletedItem> items;
    bool failed = false;
    try {
        items = co_await storage::ItemHistory::deletedElsewhere();
    } catch (const std::exception& e) {
        qCWarning(lcHistory) << "reading the items deleted elsewhere failed:" << e.what();
        failed = true;
    }
    if (!alive)
        co_return;
    list_->clear();
    for (const storage::DeletedItem& item : items) {
        const QString text = (item.title.isEmpty() ? app::tr("unreadable_item") : item.title) + u"\n"_qs +
                             whenText(item.deletedAt);
        auto* row = new QListWidgetItem(text, list_);
        // The id travels with the row, so open needs no second list kept in step with this one.
        row->setData(Qt::UserRole, item.itemId);
        row->setData(Qt::AccessibleTextRole, QString(text).replace(u'\n', u", "_qs));
    }
    status_->setText(failed ? app::tr("history_failed")
                     : items.isEmpty() ? app::tr("deleted_elsewhere_none")
                                       : app::tr("deleted_elsewhere_lead"));
    if (!items.isEmpty()) {
        list_->setCurrentRow(0);
        list_->setFocus();
    }
    emit loaded();
}

void DeletedElsewhereDialog::open(QListWidgetItem* row) {
    if (!row)
        return;
    const qint64 itemId = row->data(Qt::UserRole).toLongLong();
    // Read before closing, since closing may destroy this dialog. The history dialog gets the
    // window as its parent instead of this one, so it does not go away with it.
    QWidget* window = parentWidget();
    acceptWithOk();
    HistoryDialog::showFor(itemId, window);
}

void DeletedElsewhereDialog::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    DialogFrame::changeEvent(event);
}

} // namespace sorvel::ui
