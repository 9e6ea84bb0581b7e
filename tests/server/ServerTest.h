/*
 * Declares a Qt Test class that runs a real server process and talks to it over HTTP. Qt Test
 * calls the private slots one after another in the order they are declared, so that order is the
 * order of the run. server_, client_ and secrets_ are members and live across the slots: what one
 * test leaves in them, the next one finds.
 */
#pragma once

#include "TestServer.h"

#include <QObject>
#include <QStringList>

#include <memory>
#include <string>

// The service driven over HTTP as the desktop program drives it; built once per storage backend.
class ServerTest : public QObject {
    Q_OBJECT

    TestServer server_;
    QString storage_;
    // A pointer because a TestClient takes its port at construction, and server_ has port 0 until
    // start() has run. Declared after server_, so it is destroyed first.
    std::unique_ptr<TestClient> client_;
    QStringList secrets_; // texts that must never reach the server's log

    // The sign-in data of one account; newAccount() returns it by value and manifestOf() takes it
    // back.
    struct Account {
        std::string email;
        std::string token;
        std::string userGuid;
    };

    Account newAccount(TestClient& client, const std::string& email,
                       const std::string& password = "correct horse");

    sorvel::protocol::Json manifestOf(TestClient& client, const Account& account);
    // The storage of server_ as the server's --storage takes it.
    QString storageSpec() const;
    // Runs one statement on server_'s database, as an administrator (or a clock) would.
    void execSql(const std::string& sql);

private slots:
    void initTestCase();
    void answersEveryOperation();
    void keepsValuesExactly();
    void raisesAttachmentFlagsOnlyByFileUpload();
    void matchesAddressesWithoutLetterCase();
    // Qt Test calls a slot ending in _data before the test of the same name and runs that test
    // once for each row of the table; the slot is no test itself.
    void refusesHostileRequests_data();
    void refusesHostileRequests();
    void servesOnlyExistingFilesOfTheNamedAccount();
    void replacesTheTokenOfOneDeviceOnly();
    void expiresTokens_data();
    void expiresTokens();
    void evictsTheLeastRecentlyUsedToken();
    void revokesEveryTokenOfAnAccount();
    void signOutEndsOnlyThatSession();
    void rateLimitsFailedAttempts();
    void lockoutSparesKnownClients();
    void startsOnlyWithSoundConfiguration();
    void servesHttps();
    void refusedConnectionsGiveTheirSlotsBack_data();
    void refusedConnectionsGiveTheirSlotsBack();
    void endsSilentTlsHandshakes();
    void staysWithinTheDescriptorLimit();
    void twoInstancesServeOneAccount();
    void limitsAndCacheHoldAcrossInstances();
    void handlesConcurrentUploadsOfOneAccount();
    void oneAccountDoesNotStallAnother();
    void cheapRequestsPassHeavyOnes();
    void failedCreationsDoNotLockTheOwnerOut();
    void keepsStoredRowsAgainstOlderUploads();
    void answersBusyWhileTheStorageIsLocked();
    void refusesDeeplyNestedUpload();
    void capsListsBeforeBuildingThem();
    void refusesOversizedBodiesBeforeBuffering_data();
    void refusesOversizedBodiesBeforeBuffering();
    void answersWhileManyConnectionsAreSlow();
    void boundsTheBytesOfRequestsInFlight();
    void refusesQuicklyWhenBusy();
    void limitsAccountCreationPerAddress();
    void forwardedClientCountsOnlyFromATrustedProxy();
    void quotasRefuseWholeWrites();
    void takesOverAnOlderDatabase();
    void answersKdfWithoutTellingWhetherAnAccountExists();
    void answersKdfAsQuicklyForUnknownAddresses();
    void refusesBadHardenedCreations_data();
    void refusesBadHardenedCreations();
    void signsInEachAccountInItsOwnForm();
    void upgradesAnAccount();
    void refusedUpgradesLeaveTheAccountWhole_data();
    void refusedUpgradesLeaveTheAccountWhole();
    void upgradeSurvivesAKilledService();
    void takesOverADatabaseOfBeforeHardenedAccounts();
    // Declared last and so run after all the other tests.
    void stopsOnSigtermAndLogsNoSecret();
};
