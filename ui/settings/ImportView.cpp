/*
 * Shows what a CSV file would add and imports it when the user confirms. showFile() takes a path
 * and resets the choices; reread() then fetches a preview and passes it to showPreview(), or the
 * reason for a failure to showRefusal(). A change of a column or of the duplicates box goes
 * through reread() again, and runImport() sends the same path and options. Since these are
 * coroutines, generation_ drops answers that a newer request has overtaken, and busy_ keeps a
 * second import from starting.
 */
#include "ImportView.h"

#include "AppLog.h"
#include "NoticeRelay.h"
#include "Translations.h"

#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QFileInfo>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace sorvel::ui {

using namespace Qt::StringLiterals;
using storage::ImportField;
using storage::ImportFormat;

namespace {
Q_LOGGING_CATEGORY(lcImport, "sorvel.ui")

QString filled(QString text, std::initializer_list<QString> values) {
    // The values fill {0}, {1} and so on in the order given, wherever the number occurs: "{0}:
    // {1}" with "3" and "Mail" becomes "3: Mail". Translations may therefore place them in any
    // order.
    int n = 0;
    for (const QString& v : values)
        text.replace(u'{' + QString::number(n++) + u'}', v);
    return text;
}

// The switch has no default, so a compiler can warn when a new field is left out. The return after
// it serves values outside the enum.
const char* fieldKey(ImportField field) {
    switch (field) {
    case ImportField::Title:
        return "title";
    case ImportField::LoginName:
        return "login_name";
    case ImportField::Password:
        return "password";
    case ImportField::Url:
        return "link";
    case ImportField::Notes:
        return "import_field_notes";
    case ImportField::Folder:
        return "folder";
    case ImportField::Totp:
        return "import_field_totp";
    }
    return "title";
}

const char* formatKey(ImportFormat format) {
    switch (format) {
    case ImportFormat::Sorvel:
        return "import_format_sorvel";
    case ImportFormat::Groups:
        return "import_format_groups";
    case ImportFormat::Typed:
        return "import_format_typed";
    case ImportFormat::Generic:
        // The general format shares the fallback below.
        break;
    }
    return "import_format_generic";
}
} // namespace

ImportView::ImportView(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"ImportView"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    column->setSpacing(10);
    auto* title = new QLabel(this);
    title->setObjectName(u"importTitle"_s);
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    title->setFont(titleFont);
    texts_.text(title, u"import_title"_s);
    column->addWidget(title);

    file_ = new QLabel(this);
    file_->setObjectName(u"importFile"_s);
    file_->setTextFormat(Qt::PlainText);
    file_->setWordWrap(true);
    column->addWidget(file_);

    // Said before anything else: the file is the weak point, not the vault.
    warning_ = new QLabel(this);
    warning_->setObjectName(u"importWarning"_s);
    warning_->setWordWrap(true);
    warning_->setTextFormat(Qt::PlainText);
    warning_->setStyleSheet(u"QLabel { background: rgba(255, 167, 38, 0.22); border-radius: 6px; padding: 8px; }"_s);
    texts_.text(warning_, u"import_clear_warning"_s);
    column->addWidget(warning_);

    format_ = new QLabel(this);
    format_->setObjectName(u"importFormat"_s);
    format_->setWordWrap(true);
    format_->setTextFormat(Qt::PlainText);
    column->addWidget(format_);

    // A file of unknown columns: the user says what each of our fields comes from.
    columnsForm_ = new QWidget(this);
    columnsForm_->setObjectName(u"importColumns"_s);
    auto* form = new QFormLayout(columnsForm_);
    form->setContentsMargins(0, 0, 0, 0);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    for (const ImportField field : storage::CsvImport::allFields()) {
        auto* box = new QComboBox(columnsForm_);
        box->setObjectName(u"importColumn_"_s + storage::CsvImport::fieldName(field));
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(12);
        auto* label = new QLabel(columnsForm_);
        label->setBuddy(box);
        const char* key = fieldKey(field);
        // Label and box are children of the same form and live as long as it does; key points to a
        // string literal, so keeping the bare pointer is fine.
        texts_.custom([label, box, key] {
            label->setText(app::tr(key));
            box->setAccessibleName(app::tr(key));
        });
        form->addRow(label, box);
        columnBoxes_ << std::pair{field, box};
        // activated comes from the user only, not from setCurrentIndex(), so fillColumnBoxes() can
        // refill the boxes without starting another read. The map is built from all the boxes, not
        // just the changed one, and a box on "none" (-1) is left out: title on column 0, password
        // on 2 and the rest on none give a map of two entries.
        connect(box, &QComboBox::activated, this, [this] {
            storage::ColumnMap map;
            for (const auto& [f, b] : columnBoxes_)
                if (b->currentData().toInt() >= 0)
                    map.insert(f, b->currentData().toInt());
            columns_ = map;
            reread();
        });
    }
    columnsForm_->hide();
    column->addWidget(columnsForm_);

    summary_ = new QLabel(this);
    summary_->setObjectName(u"importSummary"_s);
    summary_->setWordWrap(true);
    summary_->setTextFormat(Qt::PlainText);
    column->addWidget(summary_);

    duplicates_ = new QCheckBox(this);
    duplicates_->setObjectName(u"importDuplicates"_s);
    texts_.text(duplicates_, u"import_include_duplicates"_s);
    // The returned task is dropped on purpose: a QCoro coroutine starts at once and goes on
    // without its task object.
    connect(duplicates_, &QCheckBox::toggled, this, [this] { reread(); });
    column->addWidget(duplicates_);

    rows_ = new QTreeWidget(this);
    rows_->setObjectName(u"importRows"_s);
    rows_->setHeaderHidden(true);
    rows_->setUniformRowHeights(true);
    rows_->setTextElideMode(Qt::ElideRight);
    rows_->setFrameShape(QFrame::NoFrame);
    texts_.name(rows_, u"import_title"_s);
    column->addWidget(rows_, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton(this);
    cancel_->setObjectName(u"importCancel"_s);
    texts_.text(cancel_, u"cancel"_s);
    connect(cancel_, &QPushButton::clicked, this, [this] {
        // A preview still being read belongs to an older generation from here on, so its answer is
        // thrown away when it comes.
        ++generation_;
        preview_.reset();
        emit finished();
    });
    buttons->addWidget(cancel_);
    import_ = new QPushButton(this);
    import_->setObjectName(u"importConfirm"_s);
    import_->setDefault(true);
    connect(import_, &QPushButton::clicked, this, [this] { runImport(); });
    buttons->addWidget(import_);
    column->addLayout(buttons);

    // This needs nearly all the widgets above, so it is registered after them. A kept refusal
    // means that there is no preview to show, hence it is asked first.
    texts_.custom([this] {
        if (!refusal_.isEmpty())
            showRefusal(refusal_);
        else
            showPreview();
    });
    texts_.apply();
}

// Gives null for a field that has no box.
QComboBox* ImportView::columnBox(ImportField field) const {
    for (const auto& [f, box] : columnBoxes_)
        if (f == field)
            return box;
    return nullptr;
}

storage::ImportOptions ImportView::options() const {
    storage::ImportOptions options;
    options.includeDuplicates = duplicates_->isChecked();
    // Without a chosen map options.columns keeps its default, which is the case on the first read
    // of a file.
    if (columns_)
        options.columns = *columns_;
    return options;
}

// The path and the cleared columns must be in place before the box is unticked: if it was ticked,
// that fires toggled and starts a read by itself, which should already concern the new file. The
// read started at the end then overtakes that one. The path is taken by value because a coroutine
// may outlive its caller's string.
QCoro::Task<void> ImportView::showFile(QString path) {
    path_ = path;
    columns_.reset();
    duplicates_->setChecked(false);
    file_->setText(QFileInfo(path).fileName());
    file_->setToolTip(path);
    co_await reread();
}

// Earlier results are cleared before the await, so the page shows "reading" with the import button
// off instead of a preview that no longer matches the choices.
QCoro::Task<void> ImportView::reread() {
    QPointer<ImportView> self(this);
    // Each run remembers its number. If run 4 is waiting when a box is changed, run 5 starts; when
    // run 4 resumes, 4 no longer equals generation_ and it ends without showing anything or
    // emitting previewed().
    const quint64 generation = ++generation_;
    refusal_.clear();
    preview_.reset();
    showPreview();
    std::optional<storage::ImportPreview> preview;
    QString refused;
    try {
        preview = co_await storage::CsvImport::preview(path_, options());
    } catch (const std::exception& e) {
        refused = QString::fromUtf8(e.what());
    }
    // self is tested first, because generation_ is a member and may only be read while the view
    // exists.
    if (!self || generation != generation_)
        co_return;
    if (preview) {
        preview_ = std::move(preview);
        // The columns found by the reader become the current choice, so that later reads and the
        // import send exactly what the boxes show. A map the user has already set is not replaced.
        if (preview_->format == ImportFormat::Generic && !columns_)
            columns_ = preview_->columns;
        showPreview();
    } else {
        showRefusal(refused);
    }
    emit previewed();
}

// Needs a preview; showPreview() calls this only once it has one. The data of each entry is the
// column's index from 0, while the text counts from 1: the first column is shown as 1 and stored
// as 0.
void ImportView::fillColumnBoxes() {
    const QStringList& header = preview_->header;
    for (const auto& [field, box] : columnBoxes_) {
        box->clear();
        box->addItem(app::tr("import_column_none"), -1);
        for (int c = 0; c < header.size(); ++c)
            box->addItem(filled(app::tr("import_column"), {QString::number(c + 1), header.at(c)}), c);
        // A field missing from the map gives -1, which finds the "none" entry at index 0. A column
        // that is not in the header is not found at all, and qMax turns that into "none" as well.
        const int chosen = preview_->columns.value(field, -1);
        box->setCurrentIndex(qMax(0, box->findData(chosen)));
    }
}

// Redraws the whole page from preview_ and can be called at any time. Without a preview there are
// two cases: no path leaves the summary empty, a path means that its file is being read.
void ImportView::showPreview() {
    rows_->clear();
    if (!preview_) {
        format_->clear();
        columnsForm_->hide();
        duplicates_->hide();
        summary_->setText(path_.isEmpty() ? QString() : app::tr("import_reading"));
        import_->setText(filled(app::tr("import_button"), {u"0"_s}));
        import_->setEnabled(false);
        return;
    }
    const storage::ImportPreview& p = *preview_;
    format_->setText(filled(app::tr("import_format"), {app::tr(formatKey(p.format))}));
    columnsForm_->setVisible(p.format == ImportFormat::Generic);
    if (p.format == ImportFormat::Generic)
        fillColumnBoxes();

    // Just one of the first three messages appears, and a problem with the columns goes before the
    // count. New folders and rows that are not logins add a line each when there are any.
    QStringList lines;
    if (!p.mapProblem.isEmpty())
        lines << filled(app::tr("import_map_problem"), {p.mapProblem});
    else if (p.itemsToAdd == 0)
        lines << app::tr("import_nothing");
    else
        lines << filled(app::tr("import_summary"), {QString::number(p.itemsToAdd)});
    if (!p.newFolders.isEmpty())
        lines << filled(app::tr("import_new_folders"),
                        {QString::number(p.newFolders.size()), p.newFolders.join(u", "_s)});
    if (p.nonLogins > 0)
        lines << filled(app::tr("import_non_logins"), {QString::number(p.nonLogins)});
    summary_->setText(lines.join(u'\n'));

    // The box also stays while it is ticked; if it vanished with the list of duplicates, the user
    // could not untick it.
    duplicates_->setVisible(!p.duplicates.isEmpty() || duplicates_->isChecked());
    const auto section = [this](const QString& title) {
        auto* top = new QTreeWidgetItem(rows_, {title});
        top->setFlags(Qt::ItemIsEnabled);
        return top;
    };
    if (!p.skipped.isEmpty()) {
        QTreeWidgetItem* top = section(filled(app::tr("import_skipped"), {QString::number(p.skipped.size())}));
        for (const storage::SkippedRow& row : p.skipped) {
            const QString line = QString::number(row.line);
            new QTreeWidgetItem(top, {row.reason == storage::SkipReason::Empty
                                          ? filled(app::tr("import_row_empty"), {line})
                                          : filled(app::tr("import_row_malformed"), {line, row.why})});
        }
        top->setExpanded(true);
    }
    if (!p.duplicates.isEmpty()) {
        QTreeWidgetItem* top =
            section(filled(app::tr("import_duplicates"), {QString::number(p.duplicates.size())}));
        for (const storage::DuplicateRow& row : p.duplicates) {
            const QString line = QString::number(row.line);
            // sameAsLine is set when the row repeats another line of the file; when it is empty,
            // the match is an item in the vault.
            new QTreeWidgetItem(top, {row.sameAsLine ? filled(app::tr("import_row_repeats"),
                                                              {line, row.title, QString::number(*row.sameAsLine)})
                                                     : filled(app::tr("import_row_in_vault"), {line, row.title})});
        }
        top->setExpanded(true);
    }
    rows_->setVisible(rows_->topLevelItemCount() > 0);
    import_->setText(filled(app::tr("import_button"), {QString::number(p.itemsToAdd)}));
    // busy_ counts here because a language change during an import redraws the page, and that must
    // not enable the button again.
    import_->setEnabled(!busy_ && p.mapProblem.isEmpty() && p.itemsToAdd > 0);
}

void ImportView::showRefusal(const QString& why) {
    // why may be a reference to refusal_ itself, when the text bindings call this after a language
    // change. Clearing refusal_ before this point would lose the message.
    refusal_ = why;
    // Without a preview runImport() returns at once, even if it is called directly and not through
    // the disabled button.
    preview_.reset();
    rows_->clear();
    rows_->hide();
    format_->clear();
    columnsForm_->hide();
    duplicates_->hide();
    summary_->setText(filled(app::tr("import_refused"), {why}));
    import_->setText(filled(app::tr("import_button"), {u"0"_s}));
    import_->setEnabled(false);
}

QCoro::Task<void> ImportView::runImport() {
    if (busy_ || !preview_)
        co_return;
    QPointer<ImportView> self(this);
    // Set before the await and cleared after it, so a second call in between returns at the top.
    // Cancel is off for the same time, so the page cannot be left by that button halfway through
    // an import.
    busy_ = true;
    import_->setEnabled(false);
    cancel_->setEnabled(false);
    std::optional<storage::ImportResult> result;
    try {
        result = co_await storage::CsvImport::import(path_, options());
    } catch (const std::exception& e) {
        // The reason may name a line of the file, never a value of it.
        qCWarning(lcImport) << "import failed:" << e.what();
        // The log and the notice use no member, so a failure is reported even when the view was
        // destroyed in the meantime.
        app::AppLog::writeLog(u"Import"_s, QString::fromUtf8(e.what()));
        app::showFailureNotice(filled(app::tr("import_failed"), {QString::fromUtf8(e.what())}));
    }
    if (!self)
        co_return;
    // Must be cleared before the read below, whose showPreview() would otherwise leave the import
    // button off.
    busy_ = false;
    cancel_->setEnabled(true);
    if (!result) {
        co_await reread(); // what the file and the vault say now
        co_return;
    }
    app::showSuccessNotice(filled(app::tr("import_done"), {QString::number(result->itemsAdded)}));
    preview_.reset();
    // With the path gone, a later redraw shows an empty summary; with it kept, the page would
    // claim to be reading the file.
    path_.clear();
    emit finished();
}

void ImportView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
