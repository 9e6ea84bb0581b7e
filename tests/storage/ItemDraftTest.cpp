/*
 * Checks ItemDraft, which holds an item while it is being edited, using plain values and no vault
 * or files. The static functions validate the form and turn folder text into an id; a draft object
 * collects changes in a record, and stamped returns a copy of that record with attachment times
 * and flags filled in. Most checks start from the same stored item, so an unwanted change to
 * another field shows up as a difference from it.
 */
#include "ItemDraft.h"
#include "StorageConstants.h"

#include <QTest>

using namespace sorvel::storage;
using namespace Qt::StringLiterals;

using Check = ItemDraft::Check;
using Attachment = ItemDraft::Attachment;
using OptId = std::optional<qint64>;
using OptBytes = std::optional<QByteArray>;

// These declarations let the types travel in QVariant, which addColumn and QFETCH rely on; they
// have to stand at global scope and before the first use.
Q_DECLARE_METATYPE(ItemDraft::Check)
Q_DECLARE_METATYPE(ItemDraft::Attachment)
Q_DECLARE_METATYPE(ItemDraft::Text)

namespace {

// Fixed and distinct times, so a kept stamp and a new one can be told apart by exact comparison.
const QDateTime OLD = QDateTime::fromMSecsSinceEpoch(1'600'000'000'000, Qt::UTC);
const QDateTime NOW = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000, Qt::UTC);

// A stored item in folder 4 with both attachments stamped OLD.
ItemRecord storedItem() {
    ItemRecord item;
    item.id = 7;
    item.guid = u"A1B2"_s;
    item.classId = 4;
    // A real position, so the tests can see whether a folder change keeps it or replaces it with
    // NEW_ORDER.
    item.order = 3;
    item.name = u"Mail"_s;
    item.imageTime = OLD;
    item.audioTime = OLD;
    item.isImage = 1;
    item.isAudio = 1;
    return item;
}

} // namespace

class ItemDraftTest : public QObject {
    Q_OBJECT
private slots:
    void check_data();
    void check();
    void resolveFolder_data();
    void resolveFolder();
    void folderMoveGoesLastOnlyForAnEdit();
    void textsLandInTheirOwnFields();
    void attachmentStamps_data();
    void attachmentStamps();
};

// Each row gives the typed folder text, the id it resolved to, the title, and the expected result
// with its message key. The order of the checks matters when several things are missing: folder
// text first, then the folder id, then the title. The last row also shows that a single blank
// counts as a title.
void ItemDraftTest::check_data() {
    QTest::addColumn<QString>("folderText");
    QTest::addColumn<OptId>("folderId");
    QTest::addColumn<QString>("title");
    QTest::addColumn<Check>("expected");
    QTest::addColumn<QString>("key");

    QTest::newRow("all there") << u"Mail"_s << OptId(2) << u"Inbox"_s << Check::Ok << QString();
    QTest::newRow("no folder text") << QString() << OptId(2) << u"Inbox"_s << Check::FolderNameEmpty
                                    << u"folder_name_null"_s;
    // The empty text is told apart from a name that matched nothing, and wins over it.
    QTest::newRow("no folder text, none resolved")
        << QString() << OptId() << QString() << Check::FolderNameEmpty << u"folder_name_null"_s;
    QTest::newRow("unknown folder") << u"Mial"_s << OptId() << u"Inbox"_s << Check::FolderNotFound
                                    << u"folder_not_found"_s;
    // The folder is checked before the title.
    QTest::newRow("unknown folder, no title")
        << u"Mial"_s << OptId() << QString() << Check::FolderNotFound << u"folder_not_found"_s;
    QTest::newRow("no title") << u"Mail"_s << OptId(2) << QString() << Check::TitleEmpty << u"title_null"_s;
    // The "no folder" pseudo-folder is a folder like any other here.
    QTest::newRow("no folder chosen as a folder")
        << u"No folder"_s << OptId(NO_FOLDER_ID) << u" "_s << Check::Ok << QString();
}

void ItemDraftTest::check() {
    QFETCH(QString, folderText);
    QFETCH(OptId, folderId);
    QFETCH(QString, title);
    QFETCH(Check, expected);
    QFETCH(QString, key);
    const Check got = ItemDraft::check(folderText, folderId, title);
    QCOMPARE(got, expected);
    // checkKey returns a null pointer when there is nothing to report, so it is tested before the
    // conversion; the Ok rows expect a null QString as the key.
    const char* shown = ItemDraft::checkKey(got);
    QCOMPARE(shown ? QString::fromLatin1(shown) : QString(), key);
}

void ItemDraftTest::resolveFolder_data() {
    QTest::addColumn<OptId>("chosen");
    QTest::addColumn<QString>("text");
    QTest::addColumn<OptId>("expected");

    // Folders 2 and 3 share a name; only the list can tell them apart.
    QTest::newRow("typed name") << OptId() << u"Mail"_s << OptId(1);
    // Names must match in full and in case: neither "mail" nor the beginning "Mai" finds "Mail".
    QTest::newRow("case matters") << OptId() << u"mail"_s << OptId();
    QTest::newRow("no such name") << OptId() << u"Mai"_s << OptId();
    // With two folders called Bank the text alone is ambiguous, and no folder is better than the
    // wrong one.
    QTest::newRow("typed shared name") << OptId() << u"Bank"_s << OptId();
    // The chosen id counts as long as its folder still bears the text shown, which is how id 3 is
    // kept apart from id 2.
    QTest::newRow("chosen shared name") << OptId(3) << u"Bank"_s << OptId(3);
    QTest::newRow("chosen, then another name typed") << OptId(3) << u"Mail"_s << OptId(1);
    // Choosing Mail does not help once the text says Bank, so the lookup by name decides, and that
    // is ambiguous.
    QTest::newRow("chosen, then a shared name typed") << OptId(1) << u"Bank"_s << OptId();
    QTest::newRow("chosen, then emptied") << OptId(1) << QString() << OptId();
    // Id 9 is not in the list, so the choice is dropped and the name finds folder 1.
    QTest::newRow("chosen folder gone") << OptId(9) << u"Mail"_s << OptId(1);
}

void ItemDraftTest::resolveFolder() {
    QFETCH(OptId, chosen);
    QFETCH(QString, text);
    QFETCH(OptId, expected);
    const QList<ItemDraft::Folder> folders = {{1, u"Mail"_s}, {2, u"Bank"_s}, {3, u"Bank"_s}};
    QCOMPARE(ItemDraft::resolveFolder(folders, chosen, text), expected);
}

// Three cases: a new draft gets its folder but no order, a stored item set to the folder it is
// already in keeps order 3, and a stored item moved from folder 4 to 5 gets NEW_ORDER with
// orderChanged set.
void ItemDraftTest::folderMoveGoesLastOnlyForAnEdit() {
    ItemDraft fresh;
    fresh.setFolder(5);
    QCOMPARE(fresh.record().classId, 5);
    QCOMPARE(fresh.record().order, std::nullopt);
    QVERIFY(!fresh.record().orderChanged);

    ItemDraft same(storedItem());
    same.setFolder(4);
    QCOMPARE(same.record().order, 3);
    QVERIFY(!same.record().orderChanged);

    ItemDraft moved(storedItem());
    moved.setFolder(5);
    QCOMPARE(moved.record().classId, 5);
    QCOMPARE(moved.record().order, NEW_ORDER);
    QVERIFY(moved.record().orderChanged);
}

// Pairs each text kind with a reader for the record field it belongs to. The loops below set one
// kind at a time and read all nine fields, 81 comparisons in total, so two kinds writing to the
// same field cannot go unnoticed.
void ItemDraftTest::textsLandInTheirOwnFields() {
    using Text = ItemDraft::Text;
    const QList<std::pair<Text, std::function<QString(const ItemRecord&)>>> fields = {
        {Text::Title,
         [](const ItemRecord& r) {
             return r.name;
         }},
        {Text::LoginName,
         [](const ItemRecord& r) {
             return r.loginName;
         }},
        {Text::Password,
         [](const ItemRecord& r) {
             return r.password;
         }},
        {Text::Url,
         [](const ItemRecord& r) {
             return r.url;
         }},
        {Text::Other1,
         [](const ItemRecord& r) {
             return r.other1;
         }},
        {Text::Other2,
         [](const ItemRecord& r) {
             return r.other2;
         }},
        {Text::Other3,
         [](const ItemRecord& r) {
             return r.other3;
         }},
        {Text::Color,
         [](const ItemRecord& r) {
             return r.color.value_or(QString());
         }},
        {Text::Icon,
         [](const ItemRecord& r) {
             return r.icon.value_or(QString());
         }},
    };
    for (const auto& [field, read] : fields) {
        // A new draft for each field, so an earlier setText cannot hide a later mistake.
        ItemDraft draft(storedItem());
        draft.setText(field, u"set"_s);
        for (const auto& [other, readOther] : fields) {
            const QString expected = other == field ? u"set"_s : readOther(storedItem());
            QCOMPARE(readOther(draft.record()), expected);
        }
    }
}

// The first value of an Attachment is the bytes now, the second the bytes first read. The third
// says that the stored file is to be left alone and is true by default, as the first row shows;
// the fourth asks for a stamp on removals. A new stamp needs bytes that differ from those read, or
// a removal with the fourth value set.
void ItemDraftTest::attachmentStamps_data() {
    QTest::addColumn<Attachment>("attachment");
    QTest::addColumn<bool>("stamped"); // else the stored stamp stays
    QTest::addColumn<int>("flag");
    QTest::addColumn<bool>("written"); // else the stored file is left alone
    QTest::addColumn<OptBytes>("writes");

    const QByteArray stored = "stored";
    const QByteArray drawn = "drawn";
    QTest::newRow("not read yet") << Attachment{} << false << 1 << false << OptBytes();
    // Nothing could be read, so the original is empty and the drawn bytes count as a change, just
    // as when there was no attachment.
    QTest::newRow("unreadable, replaced")
        << Attachment{drawn, {}, false} << true << 1 << true << OptBytes(drawn);
    // Unchanged bytes are still handed over for writing, but the stamp stays, so the item does not
    // look as if its picture had changed.
    QTest::newRow("read, unchanged") << Attachment{stored, stored, false} << false << 1 << true
                                     << OptBytes(stored);
    QTest::newRow("read, redrawn") << Attachment{drawn, stored, false} << true << 1 << true
                                   << OptBytes(drawn);
    QTest::newRow("none, added") << Attachment{drawn, {}, false} << true << 1 << true << OptBytes(drawn);
    QTest::newRow("none, still none") << Attachment{{}, {}, false} << false << 0 << true << OptBytes();
    // The flag drops to 0 and the file is to be removed, but the old stamp stays unless removals
    // are stamped.
    QTest::newRow("removed in the window")
        << Attachment{{}, stored, false} << false << 0 << true << OptBytes();
    QTest::newRow("removed, stamping removals")
        << Attachment{{}, {}, false, true} << true << 0 << true << OptBytes();
    // Stamping removals changes nothing for bytes that stay.
    QTest::newRow("unchanged, stamping removals")
        << Attachment{stored, stored, false, true} << false << 1 << true << OptBytes(stored);
    QTest::newRow("kept, stamping removals")
        << Attachment{{}, {}, true, true} << false << 1 << false << OptBytes();
}

void ItemDraftTest::attachmentStamps() {
    QFETCH(Attachment, attachment);
    QFETCH(bool, stamped);
    QFETCH(int, flag);
    QFETCH(bool, written);
    QFETCH(OptBytes, writes);

    // Each kind on its own: the other one is not read yet and must stay as stored.
    for (const bool image : {true, false}) {
        // A new draft per pass, so the kind that is not under test was never set and has to keep
        // its stored time, its flag and its file.
        ItemDraft draft(storedItem());
        if (image)
            draft.setImage(attachment);
        else
            draft.setAudio(attachment);
        const ItemRecord row = draft.stamped(NOW);
        const auto time = image ? row.imageTime : row.audioTime;
        const int rowFlag = image ? row.isImage : row.isAudio;
        const ItemStore::AttachmentChange change = image ? draft.imageChange() : draft.audioChange();
        QCOMPARE(time, stamped ? NOW : OLD);
        QCOMPARE(rowFlag, flag);
        // The change has two levels: an empty outer optional leaves the file alone, while a set
        // outer one with an empty inner one removes it. The inner value may therefore be read only
        // when the outer one is set.
        QCOMPARE(change.has_value(), written);
        if (written)
            QCOMPARE(*change, writes);

        QCOMPARE(image ? row.audioTime : row.imageTime, OLD);
        QCOMPARE(image ? row.isAudio : row.isImage, 1);
        QVERIFY(!(image ? draft.audioChange() : draft.imageChange()).has_value());
        // Stamping changes the row it hands out, not the draft.
        QCOMPARE(draft.record(), storedItem());
    }
}

QTEST_GUILESS_MAIN(ItemDraftTest)
#include "ItemDraftTest.moc"
