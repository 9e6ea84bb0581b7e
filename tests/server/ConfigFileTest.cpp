/*
 * Checks how a configuration file named by --config is turned into command-line arguments. Each
 * case writes a small file into a temporary directory through one helper, passes its path to
 * expandConfigFile, and compares the resulting list, or the exception, with what is expected. The
 * refusals are driven by a table that pairs a file text with a fragment of the message it must
 * cause.
 */
#include "server/ConfigFile.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>

using sorvel::server::expandConfigFile;
using Args = std::vector<std::string>;

class ConfigFileTest : public QObject {
    Q_OBJECT
private slots:
    void optionsFromTheFileComeFirst();
    void badFilesAreRefused_data();
    void badFilesAreRefused();

private:
    QTemporaryDir dir_;
    // The temporary stream is destroyed at the end of its statement, which flushes and closes the
    // file, so the text is complete on disk before the path is returned. A second call with the
    // same name replaces the earlier text.
    std::string write(const std::string& name, const std::string& text) {
        const std::string path = dir_.filePath(QString::fromStdString(name)).toStdString();
        std::ofstream(path) << text;
        return path;
    }
};

void ConfigFileTest::optionsFromTheFileComeFirst() {
    // The text mixes a comment, a blank line and both padded and unpadded equals signs. The
    // expected lists below show the padding gone and "--" put before each name.
    const std::string conf = write("ok.conf", "# the service\n\n  listen = 127.0.0.1:9000 \n"
                                              "storage=sqlite:/var/lib/x/service.db\n"
                                              "secret-file = /etc/x/secret\n");
    QVERIFY(expandConfigFile({"--listen", "1.2.3.4:1"}) == Args({"--listen", "1.2.3.4:1"}));
    // The command line comes after the file, so its --listen is the one that counts.
    QVERIFY(expandConfigFile({"--listen", "0.0.0.0:8443", "--config", conf}) ==
            Args({"--listen", "127.0.0.1:9000", "--storage", "sqlite:/var/lib/x/service.db", "--secret-file",
                  "/etc/x/secret", "--listen", "0.0.0.0:8443"}));
    // An administrator command keeps its place in front.
    QVERIFY(expandConfigFile({"revoke-tokens", "ann@example.com", "--config", conf}) ==
            Args({"revoke-tokens", "ann@example.com", "--listen", "127.0.0.1:9000", "--storage",
                  "sqlite:/var/lib/x/service.db", "--secret-file", "/etc/x/secret"}));
}

void ConfigFileTest::badFilesAreRefused_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("message");
    QTest::newRow("no equals sign") << "listen 127.0.0.1:1\n"
                                    << "expected \"name = value\"";
    QTest::newRow("dashes in the name") << "--listen = x\n"
                                        << "is not an option name";
    QTest::newRow("nested file") << "config = /etc/other\n"
                                 << "cannot be set in a configuration file";
}

void ConfigFileTest::badFilesAreRefused() {
    QFETCH(QString, text);
    QFETCH(QString, message);
    const std::string conf = write("bad.conf", text.toStdString());
    try {
        expandConfigFile({"--config", conf});
        // Reached only when nothing was thrown. QFAIL records the failure and returns, so the
        // checks after the handler are skipped.
        QFAIL("accepted");
    } catch (const std::runtime_error& e) {
        QVERIFY2(QString::fromUtf8(e.what()).contains(message), e.what());
        QVERIFY2(QString::fromUtf8(e.what()).contains(":1"), "names the line");
    }
    // The last three refusals concern the option itself: a file that does not exist, --config
    // given twice, and --config without a path.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error,
                             expandConfigFile({"--config", dir_.filePath("none").toStdString()}));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, expandConfigFile({"--config", conf, "--config", conf}));
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, expandConfigFile({"--config"}));
}

QTEST_MAIN(ConfigFileTest)
#include "ConfigFileTest.moc"
