/*
 * Runs the password check in the background and lists its findings in a tree, from which one item
 * can be picked. refresh() awaits the check, keeps the result in report_ and hands it to
 * showReport(), which rebuilds the tree. A language change rebuilds the tree from the kept report
 * without checking again. Rows for items carry their ids as data, headings carry none, and the
 * click handler tells them apart by that. After one pick chosen_ blocks further ones until the
 * tree is filled again.
 */
#include "HealthView.h"

#include "Translations.h"

#include <QEvent>
#include <QHeaderView>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace sorvel::ui {

using namespace Qt::StringLiterals;

namespace {
Q_LOGGING_CATEGORY(lcHealth, "sorvel.health")

constexpr int IdRole = Qt::UserRole;
// Both ids sit on column 0 of an item's row, where the choose handler reads them back.
constexpr int FolderRole = Qt::UserRole + 1;

// A title "Mail" with the login "user1" gives "Mail · user1"; without a login the title stands
// alone, and an empty title becomes a dash so that the row is never blank.
QString rowText(const storage::HealthEntry& e) {
    const QString title = e.title.isEmpty() ? u"—"_s : e.title;
    return e.loginName.isEmpty() ? title : title + u" · "_s + e.loginName;
}
} // namespace

HealthView::HealthView(QWidget* parent)
    : QWidget(parent) {
    setObjectName(u"HealthView"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(24, 16, 24, 16);
    auto* title = new QLabel(this);
    title->setObjectName(u"healthTitle"_s);
    QFont titleFont = title->font();
    titleFont.setPixelSize(18);
    title->setFont(titleFont);
    texts_.text(title, u"password_health"_s);
    column->addWidget(title);
    summary_ = new QLabel(this);
    summary_->setObjectName(u"healthSummary"_s);
    summary_->setWordWrap(true);
    column->addWidget(summary_);

    tree_ = new QTreeWidget(this);
    tree_->setObjectName(u"healthTree"_s);
    tree_->setHeaderHidden(true);
    tree_->setRootIsDecorated(true);
    tree_->setUniformRowHeights(true);
    tree_->setTextElideMode(Qt::ElideRight);
    tree_->setFrameShape(QFrame::NoFrame);
    texts_.name(tree_, u"password_health"_s);
    column->addWidget(tree_, 1);

    // A click chooses, and so does Enter (activation); a double click gives
    // both, and the page the first one closes must not be closed twice.
    const auto choose = [this](QTreeWidgetItem* row) {
        // Section and group headings have no IdRole value, so clicking them emits nothing.
        if (chosen_ || !row || !row->data(0, IdRole).isValid())
            return;
        // Set before the signal goes out, so that a second event arriving while the slots run is
        // already turned away.
        chosen_ = true;
        emit itemChosen(row->data(0, FolderRole).toLongLong(), row->data(0, IdRole).toLongLong());
    };
    connect(tree_, &QTreeWidget::itemActivated, this, choose);
    connect(tree_, &QTreeWidget::itemClicked, this, choose);
    // Puts the current state into the new language: the kept report if there is one, otherwise the
    // text for a check under way.
    texts_.custom([this] {
        if (report_)
            showReport(*report_);
        else
            summary_->setText(app::tr("health_checking"));
    });
    texts_.apply();
}

// A failed check is logged and changes only the summary; report_ and the rows of an earlier check
// stay. refreshed() is emitted after success and after failure alike, but not when the view is
// gone.
QCoro::Task<void> HealthView::refresh() {
    QPointer<HealthView> self(this);
    summary_->setText(app::tr("health_checking"));
    std::optional<storage::HealthReport> report;
    try {
        report = co_await storage::PasswordHealth::check();
    } catch (const std::exception& e) {
        qCWarning(lcHealth) << "the health check failed:" << e.what();
    }
    // The view may be destroyed while the check runs. After the await no member may be touched
    // until this test has passed.
    if (!self)
        co_return;
    if (!report) {
        summary_->setText(app::tr("health_failed"));
        emit refreshed();
        co_return;
    }
    report_ = std::move(report);
    showReport(*report_);
    emit refreshed();
}

void HealthView::showReport(const storage::HealthReport& report) {
    tree_->clear();
    // The rows are new, so one of them may be chosen again.
    chosen_ = false;
    // Nothing to list: the summary says so, without an empty box under it.
    tree_->setVisible(!report.allWell());
    summary_->setText(report.allWell()
                          ? app::tr("health_all_well").replace(u"{0}"_s, QString::number(report.checked))
                          : app::tr("health_summary").replace(u"{0}"_s, QString::number(report.checked)));
    const auto section = [this](const char* key, qsizetype count) {
        // arg() applies to the suffix alone, so a percent sign in the translated heading is left
        // as it is. Three entries give the heading followed by "(3)".
        auto* head = new QTreeWidgetItem(tree_, {app::tr(key) + u" (%1)"_s.arg(count)});
        QFont bold = head->font(0);
        bold.setBold(true);
        head->setFont(0, bold);
        // Enabled but not selectable: a heading can be folded and unfolded, yet never becomes the
        // selected row.
        head->setFlags(Qt::ItemIsEnabled);
        head->setExpanded(true);
        return head;
    };
    const auto entryRow = [](QTreeWidgetItem* parent, const storage::HealthEntry& e) {
        auto* row = new QTreeWidgetItem(parent, {rowText(e)});
        row->setData(0, IdRole, e.id);
        row->setData(0, FolderRole, e.folderId);
        row->setToolTip(0, rowText(e));
    };
    // The order here is the order on screen. The pointers lead into the caller's report, so no
    // list is copied, and they are used only within this call.
    const std::pair<const char*, const QList<storage::HealthEntry>*> lists[] = {
        {"health_empty", &report.empty},
        {"health_common", &report.common},
        {"health_weak", &report.weak},
        {"health_old", &report.old}};
    for (const auto& [key, entries] : lists) {
        if (entries->isEmpty())
            continue;
        QTreeWidgetItem* head = section(key, entries->size());
        for (const auto& e : *entries)
            entryRow(head, e);
    }
    // Reused passwords go one level deeper, with a group for each shared password. The section
    // counts groups, not items: groups of two and three items give "(2)" on the section, and 2 and
    // 3 on the group rows.
    if (!report.reused.isEmpty()) {
        QTreeWidgetItem* head = section("health_reused", report.reused.size());
        for (qsizetype g = 0; g < report.reused.size(); ++g) {
            auto* group = new QTreeWidgetItem(
                head, {app::tr("health_reused_group").replace(u"{0}"_s, QString::number(report.reused[g].size()))});
            group->setFlags(Qt::ItemIsEnabled);
            for (const auto& e : report.reused[g])
                entryRow(group, e);
            group->setExpanded(true);
        }
    }
}

void HealthView::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange)
        texts_.apply();
    QWidget::changeEvent(event);
}

} // namespace sorvel::ui
