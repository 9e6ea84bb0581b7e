/*
 * Shows one page at a time over a permanent empty picture and moves between item detail, new item
 * and edit. Pages come from DetailPages by name, and current_ holds that name beside the stack, so
 * a pop that leaves the empty picture showing must also set current_ back to item_null. Edit
 * requests arrive as events, pass confirmLeave, load the item into VaultViewState and then open
 * the editor; the editor comes back through the cancel and saved callbacks made in open.
 */
#include "DetailPane.h"

#include "AppEvents.h"
#include "DetailPages.h"
#include "ItemStore.h"
#include "PageStack.h"
#include "SessionState.h"
#include "Translations.h"
#include "WelcomePage.h"
#include "vault/VaultViewState.h"
#include "widgets/AnimationOverlay.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QLoggingCategory>
#include <QPointer>
#include <QVBoxLayout>

namespace sorvel::ui {

namespace {
Q_LOGGING_CATEGORY(lcDetail, "sorvel.ui")

QWidget* emptyPage(QWidget* parent) {
    // Named in the language of the moment, and again after every change of it.
    struct EmptyPicture : QLabel {
        using QLabel::QLabel;
        void name() { setAccessibleName(app::tr("no_item_selected")); }
        void changeEvent(QEvent* event) override {
            if (event->type() == QEvent::LanguageChange)
                name();
            QLabel::changeEvent(event);
        }
    };
    auto* page = new QWidget(parent);
    page->setObjectName(QStringLiteral("item_null"));
    auto* column = new QVBoxLayout(page);
    auto* picture = new EmptyPicture(page);
    picture->setObjectName(QStringLiteral("emptyPicture"));
    picture->name();
    picture->setPixmap(app::pictureAtWidth(QStringLiteral(":/resource/images/img_empty.png"), 200,
                                           page->devicePixelRatioF()));
    picture->setAlignment(Qt::AlignCenter);
    column->addStretch(1);
    column->addWidget(picture, 0, Qt::AlignHCenter);
    // The extra 80 between equal stretches lifts the picture about 40 above the middle.
    column->addSpacing(80);
    column->addStretch(1);
    return page;
}
} // namespace

DetailPane::DetailPane(QWidget* parent)
    : QWidget(parent) {
    setObjectName(QStringLiteral("DetailPane"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    stack_ = new app::PageStack(this);
    stack_->push(emptyPage(stack_));
    column->addWidget(stack_);

    auto& events = app::AppEvents::instance();
    events.subscribe(&app::AppEvents::EditItemRequested, this,
                     [this](qint64 id) { confirmLeave([this, id] { editItem(id); }); });
    // A status change closes the item's own page without asking. Each page is matched by the id it
    // works on: the edited item for the editor, the selected one for the detail. After the first
    // block current_ is item_null, so the second cannot pop again.
    events.subscribe(&app::AppEvents::ItemStatusChanged, this, [this](qint64 id) {
        const auto& state = VaultViewState::instance();
        if (current_ == QLatin1String("item_edit") && state.editedItem() && state.editedItem()->id == id &&
            canGoBack()) {
            current_ = QStringLiteral("item_null");
            goBack();
        }
        if (current_ == QLatin1String("item_detail") && state.selectedItemId() == id && canGoBack()) {
            current_ = QStringLiteral("item_null");
            goBack();
        }
    });
}

void DetailPane::editItem(qint64 id) {
    VaultViewState::instance().setSelectedItemId(id);
    // The pane and the id are parameters because a coroutine's frame keeps its parameters, while
    // captures would die with this temporary lambda once the coroutine is suspended.
    [](DetailPane* pane, qint64 itemId) -> QCoro::Task<void> {
        QPointer<DetailPane> alive(pane);
        try {
            auto item = co_await storage::ItemStore::getItem(itemId);
            if (!alive)
                co_return;
            // The page factory is handed no item, so the item and the cleared change flags must be
            // in the shared state before the editor opens.
            VaultViewState::instance().setEditedItem(std::move(item));
            auto& session = app::SessionState::instance();
            session.imageChanged = false;
            session.audioChanged = false;
            pane->openEditorFor();
        } catch (const std::exception& e) {
            qCWarning(lcDetail) << "opening the editor failed:" << e.what();
        }
    }(this, id);
}

bool DetailPane::holdsChanges() const {
    const auto* guard = dynamic_cast<const LeaveGuard*>(topPage());
    return guard && guard->hasChanges();
}

void DetailPane::confirmLeave(std::function<void()> proceed) {
    if (auto* guard = dynamic_cast<LeaveGuard*>(topPage())) {
        QPointer<DetailPane> self(this);
        // The user may answer after the pane is gone; proceed is then dropped.
        guard->confirmLeave([self, proceed = std::move(proceed)] {
            if (self)
                proceed();
        });
        return;
    }
    proceed();
}

bool DetailPane::canGoBack() const {
    return stack_->depth() > 1;
}

QWidget* DetailPane::topPage() const {
    return stack_->top();
}

// Leaves current_ alone and needs a page above the empty picture, so callers check canGoBack
// first.
void DetailPane::goBack() {
    stack_->pop();
}

void DetailPane::open(const QString& name) {
    DetailPageCallbacks callbacks;
    QPointer<DetailPane> self(this);
    const bool editor = name == QLatin1String("item_new") || name == QLatin1String("item_edit");
    if (editor) {
        const bool editing = name == QLatin1String("item_edit");
        callbacks.cancel = [self] {
            if (self)
                self->closeEditor();
        };
        callbacks.saved = [self, editing] {
            if (!self)
                return;
            // After a saved edit, closeEditor has set current_ to item_null, so showItemDetail
            // does not return early but pushes a fresh detail page. A new item ends on the empty
            // picture.
            self->closeEditor();
            if (editing)
                self->showItemDetail();
            // A new item gets the locking files, a saved edit the tick.
            playAnimation(editing ? QStringLiteral(":/resource/lottie/a_done.json")
                                  : QStringLiteral(":/resource/lottie/a_LockFiles.json"),
                          editing ? 1.5 : 2.5);
        };
    }
    current_ = name;
    stack_->push(DetailPages::create(name, callbacks, stack_));
}

// Pops without asking, like showNewItem and openEditorFor, so typed work is protected only if the
// caller went through confirmLeave.
void DetailPane::showItemDetail() {
    if (current_ == QLatin1String("item_detail"))
        return;
    if (canGoBack())
        goBack();
    VaultViewState::instance().setEditedItem(std::nullopt);
    open(QStringLiteral("item_detail"));
}

void DetailPane::showNewItem() {
    if (current_ == QLatin1String("item_new"))
        return;
    if (canGoBack())
        goBack();
    open(QStringLiteral("item_new"));
}

void DetailPane::openEditorFor() {
    if (canGoBack()) {
        current_ = QStringLiteral("item_null");
        goBack();
    }
    if (current_ == QLatin1String("item_edit"))
        return;
    open(QStringLiteral("item_edit"));
}

void DetailPane::closeEditor() {
    if (canGoBack()) {
        // The window's focus child, which stays while the window is not active.
        const bool hadKeyboard = isAncestorOf(window()->focusWidget());
        // hadKeyboard is worked out above, before the pop, because removing the page can move the
        // focus.
        current_ = QStringLiteral("item_null");
        goBack();
        emit editorClosed(hadKeyboard);
    }
}

} // namespace sorvel::ui
