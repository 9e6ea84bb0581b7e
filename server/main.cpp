/*
 * Starts the server from its arguments and configuration, or carries out the one-off revoke-tokens
 * command and exits. For serving, storage is opened first, the service is built on it and the HTTP
 * front on both; the main thread then stays in run() until a signal thread stops the front. The
 * exit code is 2 for unusable arguments or an invalid address, 1 for a later failure and 0 for
 * success.
 */
#include "server/ApiService.h"
#include "server/ConfigFile.h"
#include "server/Credentials.h"
#include "server/HttpFront.h"
#include "server/ServerConfig.h"
#include "server/ServerLog.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <thread>

using namespace sorvel::server;

int main(int argc, char** argv) {
    // Termination signals are taken by one thread that stops the server in order; every other
    // thread inherits the blocked mask.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    // Has to come before any thread is created, since a thread takes its mask from its creator; a
    // thread with these signals unblocked could be ended by them before sigwait sees them.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // Writing to a connection the peer has closed then returns an error instead of ending the
    // process.
    signal(SIGPIPE, SIG_IGN);

    ServerConfig config;
    try {
        config =
            ServerConfig::fromArguments(expandConfigFile(std::vector<std::string>(argv + 1, argv + argc)));
    } catch (const std::exception& error) {
        std::cerr << "sorvel-server: " << error.what() << "\n";
        return 2;
    }
    if (config.help) {
        std::cout << ServerConfig::usage();
        return 0;
    }

    // Works on the storage directly over a single connection, without binding the front or
    // starting the signal thread.
    if (config.command == "revoke-tokens") {
        try {
            const auto emailKey = Credentials::emailKey(config.commandArgument);
            if (!emailKey) {
                std::cerr << "sorvel-server: the e-mail address is not valid\n";
                return 2;
            }
            auto storage = openStorage(config.storage, 1);
            if (!storage->findAccount(*emailKey)) {
                std::cerr << "sorvel-server: no account has that address\n";
                return 1;
            }
            const int revoked = storage->revokeTokens(*emailKey);
            std::cout << "revoked " << revoked << (revoked == 1 ? " session" : " sessions") << std::endl;
            return 0;
        } catch (const std::exception& error) {
            std::cerr << "sorvel-server: " << error.what() << "\n";
            return 1;
        }
    }

    try {
        Credentials::initialise();
        // One storage connection per worker, within what a database server welcomes.
        const int connections = std::clamp(config.threads, 2, 16);
        // With 1 thread configured this opens 2 connections, with 40 it opens 16. Service and
        // front hold on to this storage, so it is declared before them and destroyed after them.
        auto storage = openStorage(config.storage, connections);
        ServerLog::info(config.storage.rfind("sqlite:", 0) == 0 ? "storage: " + config.storage
                                                                : std::string("storage: PostgreSQL"));
        AttemptPolicy failures;
        failures.freeFailures = config.signInFailures;
        storage->setQuota(
            {config.maxRowsPerAccount, config.maxFilesPerAccount, config.maxFileBytesPerAccount});
        ApiService service(*storage, config.secret, config.versionData, failures);
        service.setTimestampWindow(config.tsWindowSeconds);
        service.setAccountsPerHour(config.accountsPerHour);
        service.setMaxRowsPerUpload(config.maxRows);
        // The two ages are configured in days and passed on in seconds: 30 days become 2592000.
        service.setTokenPolicy(
            {config.tokenIdleDays * 86400.0, config.tokenLifetimeDays * 86400.0, config.tokensPerAccount});
        HttpFront front(config, service, *storage);
        const std::string url = front.bind();

        // The signal set is captured by value, so the detached thread has its own copy; front is
        // captured by reference and belongs to main.
        std::thread([&front, stopSignals] {
            int signal = 0;
            sigwait(&stopSignals, &signal);
            ServerLog::info("stopping");
            // A stop() that returns false is tried again every 10 ms, so a signal is not lost when
            // the front cannot be stopped yet.
            while (!front.stop())
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }).detach();

        std::cout << "listening on " << url << std::endl;
        if (!front.run()) {
            ServerLog::warning("the server stopped unexpectedly");
            return 1;
        }
        ServerLog::info("stopped");
        return 0;
    } catch (const std::exception& error) {
        std::cerr << "sorvel-server: " << error.what() << "\n";
        return 1;
    }
}
