#pragma once

#include "TextBindings.h"
#include "SearchAllPopup.h"

#include <QPointer>
#include <QTimer>
#include <QWidget>

class QLineEdit;
class QPushButton;
class QToolButton;

namespace sorvel::ui {

class DetailPane;
class FolderPane;
class ItemListPane;
class SearchAllIndex;
class SearchAllPopup;
class SplitLayout;
class VaultShortcuts;

// The page the user works in after signing in: a toolbar (the user's address,
// settings, sync, help) over the folder, item and detail panes. It starts a
// sync at once and every five minutes, shows the sync notices, and closes on
// lock or sign-out.
class VaultScreen : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSyncIntervalMs = 300 * 1000;

    explicit VaultScreen(QWidget* parent = nullptr);
    ~VaultScreen() override;

    const QTimer& syncTimer() const { return syncTimer_; }
    FolderPane* folderPane() const { return folderPane_; }
    ItemListPane* itemListPane() const { return itemListPane_; }
    DetailPane* detailPane() const { return detailPane_; }
    SplitLayout* folderSplit() const { return folderSplit_; }
    SplitLayout* itemSplit() const { return itemSplit_; }
    // The search across every folder while it is open, and its index.
    SearchAllPopup* searchAll() const { return searchAll_; }
    SearchAllIndex* searchIndex() const { return searchIndex_; }
    void openSearchAll();

protected:
    void changeEvent(QEvent* event) override;

private:
    QWidget* buildToolbar();
    QWidget* buildBody();
    void openSettings();
    void openHelp();
    void showFound(qint64 folderId, qint64 itemId);
    void close();
    static void resetViewState();

    TextBindings texts_;
    QTimer syncTimer_;
    QPushButton* emailButton_ = nullptr;
    QLineEdit* search_ = nullptr;
    QWidget* searchBar_ = nullptr;
    SearchAllIndex* searchIndex_ = nullptr;
    QPointer<SearchAllPopup> searchAll_;
    FolderPane* folderPane_ = nullptr;
    ItemListPane* itemListPane_ = nullptr;
    DetailPane* detailPane_ = nullptr;
    SplitLayout* folderSplit_ = nullptr;
    SplitLayout* itemSplit_ = nullptr;
    VaultShortcuts* shortcuts_ = nullptr;
    bool closing_ = false;
};

} // namespace sorvel::ui
