/*
 * Holds the protocol functions to exact text and exact JSON types, since both ends of an exchange
 * must agree on them. A sample folder and a sample item are the common starting point: several
 * tests take a fresh copy, change one key and see whether it is still accepted. Bad input is
 * expected to show up either in the returned value or as a ProtocolError, depending on the
 * function. The expected dumps rely on a Json type that keeps keys in the order they were
 * inserted.
 */
#include "protocol/Envelope.h"
#include "protocol/JsonText.h"
#include "protocol/ProtocolError.h"
#include "protocol/Signing.h"
#include "protocol/SyncMessages.h"
#include "protocol/WireObjects.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QTest>

using namespace sorvel::protocol;
using namespace Qt::StringLiterals;

namespace {

const std::string SECRET = "0123456789abcdef";

// An independent reference for the signatures: 32 lower-case hex digits.
std::string md5(const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Md5)
        .toHex()
        .toStdString();
}

Json sampleFolder() {
    return Json::parse(R"({"GUID":"6F1C3E0A-5B7D-4C2E-9A8B-1D2E3F405162","name":"c2VjcmV0","order":2,)"
                       R"("color":"42A5F5","icon":null,"lastUpdate":1700000000.0,"status":1})");
}

// Covers the optional values in several forms: null, empty and filled text, and one attachment
// stamp set while the other two are null.
Json sampleItem() {
    return Json::parse(
        R"({"classGUID":null,"GUID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","name":"bmFtZQ==","order":1,)"
        R"("color":"FFF44336","icon":"i","loginName":"l","password":"p","url":"u","other1":null,"other2":"",)"
        R"("other3":"x","image":1700000000.25,"audio":null,"photo":null,"isImage":1,"isAudio":0,"isPhoto":0,)"
        R"("lastUpdate":1700000001.5,"status":2})");
}

} // namespace

class ProtocolTest : public QObject {
    Q_OBJECT

private slots:
    // Text from a peer is refused while it is parsed once it nests too deep or an object has too
    // many keys (each object counts its own).
    void parsesOnlyBoundedJson_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("accepted");
        // Builds an object whose keys all differ, so that none replaces another: keys(2) is
        // {"k0":null,"k1":null}.
        const auto keys = [](int count) {
            std::string text = "{";
            for (int i = 0; i < count; ++i)
                text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":null";
            return text + "}";
        };
        const auto row = [](const char* name, const std::string& text, bool accepted) {
            QTest::newRow(name) << QByteArray::fromStdString(text) << accepted;
        };
        row("as many keys as allowed", keys(int(MAX_JSON_KEYS)), true);
        row("one key too many", keys(int(MAX_JSON_KEYS) + 1), false);
        row("100,000 keys", keys(100000), false);
        // Four objects hold 601 keys together, but none holds more than 200; a count kept over the
        // whole text would add them up.
        row("many objects of many keys", "[" + keys(200) + "," + keys(200) + ",{\"a\":" + keys(200) + "}]",
            true);
        row("as deep as allowed", std::string(MAX_JSON_DEPTH, '[') + std::string(MAX_JSON_DEPTH, ']'), true);
        row("too deep", std::string(MAX_JSON_DEPTH + 1, '[') + std::string(MAX_JSON_DEPTH + 1, ']'), false);
    }

    void parsesOnlyBoundedJson() {
        QFETCH(QByteArray, text);
        QFETCH(bool, accepted);
        // A refusal comes back as a discarded value, not as an exception.
        QCOMPARE(!parseJsonOrDiscarded(text.toStdString()).is_discarded(), accepted);
    }

    void signsValuesInUtf16KeyOrder_data() {
        QTest::addColumn<QStringList>("keys");
        QTest::addColumn<QStringList>("expectedOrder");
        QTest::newRow("sign-in") << QStringList{"email", "password", "device_id", "name", "ts"}
                                 << QStringList{"device_id", "email", "name", "password", "ts"};
        // A key that is the start of another sorts before it; the rest are decided by the letter
        // after the underscore, i before t before v.
        QTest::newRow("prefix first") << QStringList{"device_id", "device", "device_version", "device_type"}
                                      << QStringList{"device", "device_id", "device_type", "device_version"};
        // In code units B is 0x42, _ is 0x5F and a is 0x61, so an order that ignores case would
        // fail here.
        QTest::newRow("underscore between cases") << QStringList{"a", "_", "B"} << QStringList{"B", "_", "a"};
        // U+FF21 is one code unit; U+1F600 starts with a surrogate (0xD83D), which sorts lower,
        // although its UTF-8 bytes and its code point sort higher.
        QTest::newRow("surrogates") << QStringList{u"\uFF21"_s, u"\U0001F600"_s}
                                    << QStringList{u"\U0001F600"_s, u"\uFF21"_s};
    }

    void signsValuesInUtf16KeyOrder() {
        QFETCH(QStringList, keys);
        QFETCH(QStringList, expectedOrder);
        Fields fields;
        // Each value is its own key in angle brackets, so the joined text shows the order in which
        // the keys were taken.
        for (const QString& key : keys)
            fields.emplace_back(key.toStdString(), "<" + key.toStdString() + ">");
        std::string expected;
        for (const QString& key : expectedOrder)
            expected += "<" + key.toStdString() + ">";
        expected += SECRET;
        // The text is compared before its hash, because a wrong order can be read from the text
        // but not from two different digests.
        QCOMPARE(signedText(fields, SECRET), expected);
        QCOMPARE(signFields(fields, SECRET), md5(expected));
    }

    void verifiesSignatures() {
        Fields fields{{"email", "a@b.c"}, {"token", "t"}, {"ts", "1700000000"}};
        const std::string sign = signFields(fields, SECRET);
        // Only the values are signed, joined without names or separators, with the secret at the
        // end.
        QCOMPARE(sign, md5("a@b.ct1700000000" + SECRET));
        QVERIFY(verifySignature(fields, SECRET, sign));
        QVERIFY(!verifySignature(fields, "0123456789abcdeX", sign));
        // The comparison is exact: the same digest in capitals is refused, and so are a shortened
        // and an empty one.
        QVERIFY(!verifySignature(fields, SECRET, QByteArray::fromStdString(sign).toUpper().toStdString()));
        QVERIFY(!verifySignature(fields, SECRET, sign.substr(1)));
        QVERIFY(!verifySignature(fields, SECRET, ""));
        // Changing one value after signing must make the old signature fail.
        fields[1].second = "u";
        QVERIFY(!verifySignature(fields, SECRET, sign));
    }

    void timestampIsWholeSeconds() {
        using namespace std::chrono;
        // One microsecond short of the next second, so rounding instead of cutting off would give
        // 1700000001.
        const system_clock::time_point at{microseconds(1700000000999999)};
        QCOMPARE(timestampField(at), std::string("1700000000"));
        // The clock is read before the field is made, so the field cannot be earlier; the extra
        // second allows for a tick between the two calls.
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        const qint64 field = std::stoll(timestampField());
        QVERIFY(field >= now && field <= now + 1);

        // An existing ts is overwritten in its place, so the field count stays 2; without one, a
        // new field goes to the end.
        Fields fields{{"ts", "1"}, {"email", "e"}};
        addTimestamp(fields, at);
        QCOMPARE(fields.size(), size_t(2));
        QCOMPARE(fields[0].second, std::string("1700000000"));
        Fields fresh{{"email", "e"}};
        addTimestamp(fresh, at);
        QCOMPARE(fresh.back().first, std::string("ts"));
    }

    void queryKeepsPlusAndUnicode() {
        // A bare plus is read as a space by form decoders, so it must become %2B, and a space
        // becomes %20. The escaped bytes are the UTF-8 of the second value.
        const Fields fields{{"email", "a+b c@d.org"}, {"name", "\xC3\xA9&="}};
        QCOMPARE(encodeQuery(fields), std::string("email=a%2Bb%20c%40d.org&name=%C3%A9%26%3D"));
    }

    void readsEnvelopes() {
        const auto ok = readEnvelope(Json::parse(R"({"error_code":0,"error_message":null,"data":{"a":1}})"));
        QVERIFY(!ok.isServiceError());
        QCOMPARE(ok.data->at("a").get<int>(), 1);
        // A null or absent code beside a message is a service error, whereas a numeric code
        // without a message, 0 or even 7, is not.
        QVERIFY(readEnvelope(Json::parse(R"({"error_code":null,"error_message":"m"})")).isServiceError());
        QVERIFY(readEnvelope(Json::parse(R"({"error_message":"m"})")).isServiceError());
        QVERIFY(!readEnvelope(Json::parse(R"({"error_code":7})")).isServiceError());
        // Wrong types are refused, not converted: the code must be an integer, so 1.0 fails as
        // well as "5", and data must be an object.
        for (const char* bad : {R"([])", R"({"error_code":"5"})", R"({"error_code":1.0})",
                                R"({"error_message":5})", R"({"data":[]})", R"({"data":"x"})"}) {
            QVERIFY_THROWS_EXCEPTION(ProtocolError, readEnvelope(Json::parse(bad)));
        }
        // All three keys are written even when empty, in this order, with null for the part that
        // does not apply.
        QCOMPARE(errorEnvelope(2002, "No.").dump(),
                 std::string(R"({"error_code":2002,"error_message":"No.","data":null})"));
        QCOMPARE(successEnvelope(Json::object()).dump(),
                 std::string(R"({"error_code":0,"error_message":null,"data":{}})"));
    }

    // Each row changes one key of a sample and gives the verdict for both directions, which differ
    // for a null order and for an unknown key.
    void checksObjectTypes_data() {
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // JSON text; empty removes the key
        QTest::addColumn<bool>("uploadOk");
        QTest::addColumn<bool>("downloadOk");
        QTest::newRow("folder as is") << true << ""
                                      << "" << true << true;
        QTest::newRow("item as is") << false << ""
                                    << "" << true << true;
        // An upload may leave the order open, but a download must carry a number.
        QTest::newRow("null order") << false << "order"
                                    << "null" << true << false;
        // Equal value is not enough: 2.0 is a real where an integer is required, and in the next
        // row an integer stands where a real is required.
        QTest::newRow("real order") << true << "order"
                                    << "2.0" << false << false;
        QTest::newRow("integer lastUpdate") << true << "lastUpdate"
                                            << "1700000000" << false << false;
        QTest::newRow("text lastUpdate") << false << "lastUpdate"
                                         << "\"1700000000.0\"" << false << false;
        QTest::newRow("null lastUpdate") << false << "lastUpdate"
                                         << "null" << false << false;
        QTest::newRow("integer image") << false << "image"
                                       << "0" << false << false;
        // An exponent makes the number a real, so this passes although it has no decimal point.
        QTest::newRow("exponent image") << false << "image"
                                        << "1.7e9" << true << true;
        QTest::newRow("real flag") << false << "isAudio"
                                   << "1.0" << false << false;
        QTest::newRow("null status") << true << "status"
                                     << "null" << false << false;
        QTest::newRow("number name") << true << "name"
                                     << "5" << false << false;
        QTest::newRow("object url") << false << "url"
                                    << "{}" << false << false;
        QTest::newRow("null GUID") << true << "GUID"
                                   << "null" << false << false;
        // Being allowed to be null is not the same as being absent; this row removes the key
        // altogether.
        QTest::newRow("missing color") << true << "color"
                                       << "" << false << false;
        // Uploads must match the known keys exactly, while downloads put up with a key that a
        // newer peer added.
        QTest::newRow("unknown key") << false << "extra"
                                     << "1" << false << true;
        // This is 2^64 - 1, which does not fit a signed 64-bit integer.
        QTest::newRow("huge integer") << false << "order"
                                      << "18446744073709551615" << false << false;
    }

    void checksObjectTypes() {
        QFETCH(bool, folder);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QFETCH(bool, uploadOk);
        QFETCH(bool, downloadOk);
        Json object = folder ? sampleFolder() : sampleItem();
        if (!key.isEmpty()) {
            if (value.isEmpty())
                object.erase(key.toStdString());
            else
                object[key.toStdString()] = Json::parse(value.toStdString());
        }
        const auto kind = folder ? ObjectKind::Folder : ObjectKind::Item;
        // The check returns a value when it objects, so an empty result means the object is
        // accepted.
        QCOMPARE(!checkObject(object, kind, Direction::Upload).has_value(), uploadOk);
        QCOMPARE(!checkObject(object, kind, Direction::Download).has_value(), downloadOk);
    }

    void encodesUploadFieldsCompactInKeyOrder() {
        Json shuffled = Json::object();
        const Json folder = sampleFolder();
        // Walking backwards inserts the keys in reverse, so the expected text can only come out if
        // canonicalObject puts them back in order.
        for (auto it = folder.rbegin(); it != folder.rend(); ++it)
            shuffled[it.key()] = it.value();
        Json array = Json::array({canonicalObject(shuffled, ObjectKind::Folder)});
        // The text has no spaces, and lastUpdate keeps its .0; without it the other end would read
        // an integer and refuse the row.
        QCOMPARE(
            encodeRowsField("classes", array),
            std::string(R"({"classes":[{"GUID":"6F1C3E0A-5B7D-4C2E-9A8B-1D2E3F405162","name":"c2VjcmV0",)"
                        R"("order":2,"color":"42A5F5","icon":null,"lastUpdate":1700000000.0,"status":1}]})"));
        QVERIFY(decodeRowsField(encodeRowsField("items", Json::array()), "items") == Json::array());
        // In turn: not an object, the wrong field, a field that is not an array, an extra key, and
        // text that is not JSON.
        for (const char* bad : {"[]", "{\"classes\":[]}", "{\"items\":{}}", "{\"items\":[],\"x\":1}", "{"})
            QVERIFY_THROWS_EXCEPTION(ProtocolError, decodeRowsField(bad, "items"));
    }

    void formatsStamps() {
        // A whole number keeps one decimal so that it still reads as a real; other values show no
        // digits beyond those needed, so 0.1 stays 0.1.
        QCOMPARE(formatStamp(1700000000.0), std::string("1700000000.0"));
        QCOMPARE(formatStamp(1700000000.123456), std::string("1700000000.123456"));
        QCOMPARE(formatStamp(0.1), std::string("0.1"));
        QCOMPARE(parseDecimal("1700000000.0").value(), 1700000000.0);
        QCOMPARE(parseDecimal("-2e3").value(), -2000.0);
        // A decimal needs digits on both sides of the point, and the whole text must be used, so
        // spaces at either end fail. 1e999 is well formed but too large for a double.
        for (const char* bad : {"", "1.", ".5", "1,5", "0x10", "nan", "inf", "1e999", " 1", "1 "})
            QVERIFY2(!parseDecimal(bad), bad);
    }

    void parsesAttachmentNames_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("valid");
        QTest::newRow("image") << "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D_i.l" << true;
        QTest::newRow("audio") << "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D_a.l" << true;
        QTest::newRow("photo") << "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D_p.l" << true;
        // GUIDs are accepted in capitals only, so one attachment cannot go by two names.
        QTest::newRow("lower case") << "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d_i.l" << false;
        QTest::newRow("other suffix") << "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D_x.l" << false;
        // The whole name must fit the pattern, which leaves no room for a path before the GUID,
        // inside it or after the ending.
        QTest::newRow("traversal") << "../0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D_i.l" << false;
        QTest::newRow("slash") << "0A1B2C3D-4E5F-4A6B-8C7D/9E0F1A2B3C4D_i.l" << false;
        QTest::newRow("trailing") << "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D_i.lx" << false;
        QTest::newRow("empty") << "" << false;
    }

    void parsesAttachmentNames() {
        QFETCH(QString, name);
        QFETCH(bool, valid);
        const auto parsed = parseAttachmentFileName(name.toStdString());
        QCOMPARE(parsed.has_value(), valid);
        // Reading the result is allowed here because the comparison above ends the test when a
        // valid name was not parsed. Building the name again must give the same text.
        if (valid)
            QCOMPARE(attachmentFileName(parsed->guid, parsed->kind), name.toStdString());
    }

    void readsManifestsAndRowDownloads() {
        // The attachment stamps come as text, integer and real on purpose: a manifest may carry
        // any of the three, and each is read as a number.
        const Json manifest = Json::parse(
            R"({"user_guid":"U","classes":[{"GUID":"A","lastUpdate":1.5}],"items":[{"GUID":"B","image":"2.25",)"
            R"("audio":3,"photo":0.0,"isImage":1,"isAudio":0,"isPhoto":0,"lastUpdate":4.0}]})");
        const auto read = readManifest(manifest);
        QCOMPARE(read.userGuid, std::string("U"));
        QCOMPARE(read.classes.at(0).lastUpdate, 1.5);
        QCOMPARE(read.items.at(0).image, 2.25);
        QCOMPARE(read.items.at(0).audio, 3.0);

        // Works on a copy so that one case does not affect the next. The pointer may also name a
        // key that does not exist yet, which is then added.
        const auto broken = [&](const char* pointer, Json value) {
            Json copy = manifest;
            copy[Json::json_pointer(pointer)] = std::move(value);
            return copy;
        };
        // Unlike the attachment stamps, lastUpdate must be a real, so the integer 1 is refused.
        QVERIFY_THROWS_EXCEPTION(ProtocolError, readManifest(broken("/classes/0/lastUpdate", 1)));
        QVERIFY_THROWS_EXCEPTION(ProtocolError, readManifest(broken("/items/0/image", nullptr)));
        QVERIFY_THROWS_EXCEPTION(ProtocolError, readManifest(broken("/items/0/isImage", 1.0)));
        QVERIFY_THROWS_EXCEPTION(ProtocolError, readManifest(broken("/user_guid", nullptr)));
        // A key a newer peer added is ignored at every level.
        for (const char* pointer : {"/extra", "/classes/0/extra", "/items/0/extra"})
            QCOMPARE(readManifest(broken(pointer, Json::object())).items.at(0).lastUpdate, 4.0);

        Json rows = Json::object(
            {{"classes", Json::array({sampleFolder()})}, {"items", Json::array({sampleItem()})}});
        // Comparing dumps also checks key order and number types, which must survive the reading
        // unchanged.
        QCOMPARE(readRowDownload(rows).items.at(0).dump(), sampleItem().dump());
        for (const char* pointer : {"/extra", "/classes/0/extra", "/items/0/extra"}) {
            Json extended = rows;
            extended[Json::json_pointer(pointer)] = "x";
            const RowDownload read = readRowDownload(extended);
            // The samples hold no extra key, so equal dumps show that unknown keys are dropped and
            // not passed on.
            QCOMPARE(read.classes.at(0).dump(), sampleFolder().dump());
            QCOMPARE(read.items.at(0).dump(), sampleItem().dump());
        }
        // This changes the shared rows, so it has to come after the checks that need them intact.
        rows["items"][0]["order"] = nullptr;
        QVERIFY_THROWS_EXCEPTION(ProtocolError, readRowDownload(rows));

        // The sample's audio and photo are null, but a manifest entry always needs a number, so
        // they become 0.0.
        const Json entry = manifestEntry(sampleItem(), ObjectKind::Item);
        QCOMPARE(entry.dump(),
                 std::string(R"({"GUID":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","image":1700000000.25,)"
                             R"("audio":0.0,"photo":0.0,"isImage":1,"isAudio":0,"isPhoto":0,)"
                             R"("lastUpdate":1700000001.5})"));
        QCOMPARE(joinGuids({"A", "B"}), std::string("A,B"));
        // Empty text means no GUIDs, not one empty GUID; between two commas, however, an empty
        // part is kept.
        QCOMPARE(splitGuids(""), std::vector<std::string>{});
        QCOMPARE(splitGuids("A,,B"), (std::vector<std::string>{"A", "", "B"}));
    }
};

QTEST_GUILESS_MAIN(ProtocolTest)
#include "ProtocolTest.moc"
