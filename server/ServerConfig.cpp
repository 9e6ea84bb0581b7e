/*
 * Turns the operator's command line, environment, secret file and version file into one
 * ServerConfig, or throws std::runtime_error with a text to print. fromArguments drives the work:
 * it walks the arguments once, passes numbers to two range-checking parsers, then loads the secret
 * and the version data, and last settles the storage and raises limits that contradict each other.
 * Numeric defaults come from the struct's initialisers, so the walk writes only the members whose
 * options were given. The help flag and an administrator command return early with a partly filled
 * result, so a caller has to look at those two members first.
 */
#include "server/ServerConfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace sorvel::server {

namespace {

using Json = nlohmann::ordered_json;

// Reads the whole file into memory, byte for byte. An empty file gives an empty string and no
// error here; the callers refuse it later, the secret by its length and the version file as
// invalid JSON. The argument "what" only names the file's role in the error text.
std::string readFile(const std::string& path, const char* what) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error(std::string("Cannot read the ") + what + " " + path);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// The desktop program signs with exactly 16 printable ASCII characters; anything else is a
// mistake of the operator (a short secret is also easy to guess). A trailing line break of the
// file is not part of it.
std::string checkedSecret(std::string secret) {
    // Strips every trailing CR and LF, not just one, so a 16-character secret saved with a CRLF
    // ending (18 bytes) passes the length check below. It applies to the environment variable as
    // well.
    while (!secret.empty() && (secret.back() == '\n' || secret.back() == '\r'))
        secret.pop_back();
    if (secret.size() != 16)
        throw std::runtime_error("The signing secret must be exactly 16 characters long");
    for (const char c : secret) {
        // Accepts '!' (0x21) to '~' (0x7E), so a space (0x20) fails. Where char is signed, bytes
        // from 0x80 up are negative and fail the first comparison; where it is unsigned, they fail
        // the second. The error text does not repeat the secret.
        if (c < 0x21 || c > 0x7E)
            throw std::runtime_error("The signing secret must be printable ASCII characters without spaces");
    }
    return secret;
}

// Whoever can read the secret can sign requests; a file that others may read is refused.
void checkSecretFilePermissions(const std::string& path) {
    // stat follows symbolic links, so the mode tested belongs to the file the secret is really
    // read from, not to the link.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        throw std::runtime_error("Cannot read the secret file " + path);
    // The mask covers read and write for group and others, octal 066. Mode 0640 is refused because
    // 0640 & 066 is 040; mode 0600 gives 0 and passes. Execute bits and the owner's own bits play
    // no part.
    if ((info.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0)
        throw std::runtime_error("The secret file " + path +
                                 " may be read or changed by other users; make it private (chmod 600)");
}

// Parses a decimal option value within an inclusive range; the option's name goes into the error
// text. The callers pass a minimum of at least 1, which is what keeps the final cast to an
// unsigned type from wrapping: "-1" parses as -1 and is refused by the range check.
std::size_t parseSize(const std::string& text, const std::string& option, long long minimum,
                      long long maximum) {
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would make a good number look out of range.
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // For an empty text strtoll stops at the terminator and yields 0, just as it would after a
    // complete number, hence the separate empty test. A text such as "12x" leaves end at the "x"
    // and is refused, so a unit suffix like "16M" is an error rather than 16.
    if (text.empty() || *end != '\0' || errno != 0 || value < minimum || value > maximum)
        throw std::runtime_error(option + " needs a number from " + std::to_string(minimum) + " to " +
                                 std::to_string(maximum));
    return static_cast<std::size_t>(value);
}

// The same checks as parseSize for members of type int. The maximum must fit an int, as the result
// is narrowed without a further check; the largest one passed is ten years in seconds, 315360000.
int parseNumber(const std::string& text, const std::string& option, long minimum, long maximum) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || errno != 0 || value < minimum || value > maximum)
        throw std::runtime_error(option + " needs a number from " + std::to_string(minimum) + " to " +
                                 std::to_string(maximum));
    return static_cast<int>(value);
}

// Builds the storage spec used when --storage is absent, and creates its folder as a side effect,
// so it must be called only once the default is really wanted. With HOME=/home/u and no
// XDG_DATA_HOME the result is "sqlite:/home/u/.local/share/sorvel-server/sorvel-server.db". An
// XDG_DATA_HOME that is set but empty counts as unset.
std::string defaultStorage() {
    std::filesystem::path base;
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
        base = data;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".local" / "share";
    else
        throw std::runtime_error("No data folder is known (HOME is not set); pass --storage");
    const auto folder = base / "sorvel-server";
    // Succeeds without change when the folder exists. Newly made folders get a mode that depends
    // on the umask, so the mode of the last one is set to owner-only afterwards, on each call and
    // not just the first.
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0700);
    return "sqlite:" + (folder / "sorvel-server.db").string();
}

} // namespace

// The defaults and names in this text are typed by hand, separate from the initialisers in
// ServerConfig and the option chain in fromArguments. A change to either one has to be repeated
// here, since nothing ties them together.
std::string ServerConfig::usage() {
    return R"(Usage: sorvel-server [options]
       sorvel-server revoke-tokens EMAIL [--storage SPEC]

The sync service of the Sorvel vault: accounts, version information, folder and item rows, and
attachment files, spoken over HTTP or HTTPS.

Options:
  --listen HOST:PORT      address to listen on (default 127.0.0.1:8787; port 0 picks a free port;
                          IPv6 as [::1]:8787)
  --storage SPEC          sqlite:PATH for the embedded store (default: sqlite under
                          $XDG_DATA_HOME/sorvel-server/), or a PostgreSQL connection URI
                          postgresql://USER@HOST:PORT/DATABASE; several instances may share one
                          PostgreSQL database. Keep the password out of the URI (it would show in
                          the process list): libpq takes it from PGPASSWORD, from the password
                          file named by PGPASSFILE, or from ~/.pgpass of the service's user
  --secret-file PATH      file holding the request signing secret (one line of printable ASCII,
                          16 characters for the desktop program); without it the environment
                          variable SORVEL_SIGNING_SECRET is used. The secret is never taken from
                          the command line, and the server does not start without one.
  --tls-cert PATH         PEM certificate chain; with --tls-key the server speaks HTTPS
  --tls-key PATH          PEM private key
  --version-file PATH     JSON object answered by versionInfo: "version" (text), "upgrade_url",
                          "help_url", "contact_url", "driver_url", "config", "message" (texts or
                          null), "force" and "status" (integers); without a file the version is
                          "1.0" with no URLs
  --threads N             worker threads for storage and password hashing (default 8)
  --io-threads N          threads that read and write connections (default 2)
  --queue N               requests that may wait for a worker; beyond it the reply is HTTP 503
                          "busy" with Retry-After (default 256)
  --max-body BYTES        largest body of a signed request (default 16777216, 16 MiB; a
                          10,000-item upload takes about 8 MiB)
  --max-file-body BYTES   largest body of dataFileUpload (default 33554432, 32 MiB); also the
                          most any request body, chunked or not, may reach before the connection
                          is closed
  --max-request-bytes BYTES
                          request bytes read and not yet answered, over all connections; a
                          request that would pass it is answered 503 "busy" at once (default
                          536870912, 512 MiB)
  --max-request-bytes-per-address BYTES
                          the same from one client address (default 67108864, 64 MiB; at least
                          one largest upload with its head)
  --max-url BYTES         longest request target (default 65536)
  --max-headers N         most header fields per request (default 64)
  --max-header-size BYTES longest header name or value (default 8192)
  --request-timeout SECONDS
                          time to receive one whole request, headers and body, and the longest a
                          connection stays idle between requests (default 30)
  --max-connections N     open connections in all (default 1024)
  --max-connections-per-address N
                          open connections from one client address (default 128)
  --keep-alive-requests N requests on one connection before it is closed (default 1000)
  --keep-alive SECONDS    accepted for older scripts; idle connections close at --request-timeout
  --accounts-per-hour N   accounts one client address may create per hour (default 10)
  --ts-window SECONDS     how far the "ts" of a signed request may be from the server's clock,
                          either way (default 86400)
  --max-rows N            most folders or items in one upload (default 20000); the desktop program
                          sends a whole vault of up to 10,000 items at once
  --sign-in-failures N    failed sign-ins one client address may make before it gets one attempt a
                          minute (default 10); an account takes ten times as many from all
                          addresses together, then waits longer after each further failure, but
                          never for a client address that signed in to it in the last 30 days
  --token-idle-days N     a session token unused for this long is refused (default 90)
  --token-lifetime-days N a session token older than this is refused however it is used
                          (default 365)
  --tokens-per-account N  sessions one account may hold; a new sign-in ends the least recently
                          used beyond it (default 20)
  --config PATH           read options from a file: one per line as "name = value", the names
                          without their dashes, "#" starts a comment; options on the command
                          line win over the file
  --max-rows-per-account N
                          folders and items one account may keep (default 50000)
  --max-files-per-account N
                          attachment files one account may keep (default 150000)
  --max-file-bytes-per-account BYTES
                          bytes of attachment files one account may keep (default 2147483648,
                          2 GiB); a write past any of these is refused whole with code 4001
  --trusted-proxy ADDR    a reverse proxy (IP address; may be given more than once) whose
                          X-Forwarded-For header names the client: rate limits then count that
                          client, and the proxy itself is not held to the per-address connection
                          cap. The header is ignored from every other address
  --help                  show this text

Commands:
  revoke-tokens EMAIL     end every session of the account with that address (its computers must
                          sign in again) and exit; needs only --storage

When ready the server prints "listening on http(s)://HOST:PORT/" on standard output.
GET /healthz answers 200. SIGTERM or SIGINT finishes the requests in flight and exits with 0.
)";
}

Json ServerConfig::readVersionFile(const std::optional<std::string>& path) {
    // The defaults hold all the keys accepted below, in the order they will be written out. The
    // ordered JSON type keeps insertion order, so the later overrides change values but not
    // positions.
    Json data = Json::object();
    data["version"] = "1.0";
    data["upgrade_url"] = nullptr;
    data["help_url"] = nullptr;
    data["force"] = 0;
    data["contact_url"] = nullptr;
    data["driver_url"] = nullptr;
    data["config"] = nullptr;
    data["status"] = 1;
    data["message"] = nullptr;
    if (!path)
        return data;

    Json file;
    // Only JSON errors are translated here; they do not derive from std::runtime_error, which is
    // what callers are told to expect. The error of an unreadable file already has that type and
    // passes through untouched.
    try {
        file = Json::parse(readFile(*path, "version file"));
    } catch (const nlohmann::json::exception& error) {
        throw std::runtime_error("The version file " + *path + " is not valid JSON: " + error.what());
    }
    if (!file.is_object())
        throw std::runtime_error("The version file " + *path + " must hold a JSON object");
    for (const auto& [key, value] : file.items()) {
        if (key == "force" || key == "status") {
            // Strict about the JSON type: true, "1" and 1.0 are all refused, only a number written
            // as an integer passes.
            if (!value.is_number_integer())
                throw std::runtime_error("\"" + key + "\" of the version file must be an integer");
        } else if (key == "version") {
            if (!value.is_string())
                throw std::runtime_error("\"version\" of the version file must be a text");
        } else if (key == "upgrade_url" || key == "help_url" || key == "contact_url" || key == "driver_url" ||
                   key == "config" || key == "message") {
            if (!value.is_string() && !value.is_null())
                throw std::runtime_error("\"" + key + "\" of the version file must be a text or null");
        } else {
            // An unknown key is an error rather than ignored, so a misspelt "upgrade_ulr" stops
            // the start instead of silently leaving the default null. A new key needs both a
            // default above and a branch in this chain.
            throw std::runtime_error("The version file has the unknown key \"" + key + "\"");
        }
        // Keys absent from the file keep their defaults. A file with {"force": 1, "version":
        // "2.0"} still yields "version" first, now "2.0", then the null URLs, and "force" as 1.
        data[key] = value;
    }
    return data;
}

// Expects the arguments without the program's name, since a command is looked for at index 0. When
// an option is repeated the last value wins, except for --trusted-proxy, which collects them.
ServerConfig ServerConfig::fromArguments(const std::vector<std::string>& args) {
    ServerConfig config;
    std::optional<std::string> secretFile;
    std::optional<std::string> versionFile;
    size_t first = 0;
    if (!args.empty() && args[0] == "revoke-tokens") {
        // rfind with position 0 is a prefix test. It catches a forgotten address, as in
        // "revoke-tokens --storage SPEC", where the option would otherwise be taken for the
        // account.
        if (args.size() < 2 || args[1].rfind("--", 0) == 0)
            throw std::runtime_error("revoke-tokens needs the e-mail address of the account");
        config.command = args[0];
        config.commandArgument = args[1];
        // Skips the command and its argument; what follows goes through the same option loop as
        // for a server start, so a bad option is refused here too.
        first = 2;
    }
    for (size_t i = first; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--help" || arg == "-h") {
            config.help = true;
            // Returns before the secret is demanded, so the help text can be shown on a machine
            // where nothing is set up. Options to the left of the flag have already been checked
            // and may have thrown.
            return config;
        }
        // Has its own branch because the unknown-option error at the end of the chain quotes the
        // whole argument: "--secret=VALUE" would then put the secret into the message.
        if (arg == "--secret" || arg.rfind("--secret=", 0) == 0 || arg == "--signing-secret")
            throw std::runtime_error(
                "The signing secret is never taken from the command line; use --secret-file "
                "or SORVEL_SIGNING_SECRET");
        // Fetches the option's value and moves i onto it, so the loop's own increment then steps
        // past it. Call it exactly once per option that takes a value. The reference arg was bound
        // before i moves, so error texts still name the option.
        const auto value = [&]() -> std::string {
            if (i + 1 >= args.size())
                throw std::runtime_error(arg + " needs a value");
            return args[++i];
        };
        if (arg == "--listen") {
            const std::string listen = value();
            // Splits at the last colon because an IPv6 host contains colons itself. For
            // "[::1]:8787" that colon is at index 5, giving the host "[::1]", stored without
            // brackets as "::1", and the port 8787. A colon at index 0 means an empty host and is
            // refused.
            const auto colon = listen.rfind(':');
            if (colon == std::string::npos || colon == 0)
                throw std::runtime_error("--listen needs HOST:PORT");
            std::string host = listen.substr(0, colon);
            if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
                host = host.substr(1, host.size() - 2);
            config.host = host;
            config.port = parseNumber(listen.substr(colon + 1), "--listen", 0, 65535);
        } else if (arg == "--storage") {
            config.storage = value();
        } else if (arg == "--secret-file") {
            secretFile = value();
        } else if (arg == "--tls-cert") {
            config.tlsCert = value();
        } else if (arg == "--tls-key") {
            config.tlsKey = value();
        } else if (arg == "--version-file") {
            versionFile = value();
        } else if (arg == "--threads") {
            config.threads = parseNumber(value(), "--threads", 1, 1024);
        } else if (arg == "--io-threads") {
            config.ioThreads = parseNumber(value(), "--io-threads", 1, 64);
        } else if (arg == "--queue") {
            config.queueLimit = parseSize(value(), "--queue", 1, 1000000);
        } else if (arg == "--max-body") {
            config.maxBody = parseSize(value(), "--max-body", 1024, 1LL << 30);
        } else if (arg == "--max-file-body") {
            // The bound is 4294967296, which does not fit a 32-bit int, so the shift is done on a
            // long long. Bounds such as 1 << 24 elsewhere in the chain fit an int.
            config.maxFileBody = parseSize(value(), "--max-file-body", 1024, 4LL << 30);
        } else if (arg == "--max-request-bytes") {
            config.maxRequestBytes = parseSize(value(), "--max-request-bytes", 1 << 20, 1LL << 40);
        } else if (arg == "--max-request-bytes-per-address") {
            config.maxRequestBytesPerAddress =
                parseSize(value(), "--max-request-bytes-per-address", 1 << 20, 1LL << 40);
        } else if (arg == "--max-url") {
            config.maxUrl = parseSize(value(), "--max-url", 256, 1 << 24);
        } else if (arg == "--max-headers") {
            config.maxHeaderCount = parseSize(value(), "--max-headers", 8, 10000);
        } else if (arg == "--max-header-size") {
            config.maxHeaderSize = parseSize(value(), "--max-header-size", 256, 1 << 24);
        } else if (arg == "--request-timeout") {
            config.requestSeconds = parseNumber(value(), "--request-timeout", 1, 3600);
        } else if (arg == "--max-connections") {
            config.maxConnections = parseSize(value(), "--max-connections", 1, 1000000);
        } else if (arg == "--max-connections-per-address") {
            config.maxConnectionsPerAddress = parseSize(value(), "--max-connections-per-address", 1, 1000000);
        } else if (arg == "--keep-alive-requests") {
            config.keepAliveRequests = parseSize(value(), "--keep-alive-requests", 1, 1000000000);
        } else if (arg == "--keep-alive") {
            // The number is checked and then dropped. The value still has to be consumed, or the
            // loop would meet it next and refuse it as an unknown option.
            parseNumber(value(), "--keep-alive", 1, 3600);
        } else if (arg == "--accounts-per-hour") {
            config.accountsPerHour = parseNumber(value(), "--accounts-per-hour", 1, 1000000);
        } else if (arg == "--max-rows") {
            config.maxRows = parseSize(value(), "--max-rows", 1, 10000000);
        } else if (arg == "--sign-in-failures") {
            config.signInFailures = parseNumber(value(), "--sign-in-failures", 1, 1000000);
        } else if (arg == "--token-idle-days") {
            config.tokenIdleDays = parseNumber(value(), "--token-idle-days", 1, 100000);
        } else if (arg == "--token-lifetime-days") {
            config.tokenLifetimeDays = parseNumber(value(), "--token-lifetime-days", 1, 100000);
        } else if (arg == "--tokens-per-account") {
            config.tokensPerAccount = parseNumber(value(), "--tokens-per-account", 1, 100000);
        } else if (arg == "--max-rows-per-account") {
            // This limit and the two after it are stored as signed 64-bit integers while parseSize
            // returns an unsigned type; the maxima, at most 1LL << 50, keep that conversion exact.
            config.maxRowsPerAccount = parseSize(value(), "--max-rows-per-account", 1, 100000000);
        } else if (arg == "--max-files-per-account") {
            config.maxFilesPerAccount = parseSize(value(), "--max-files-per-account", 1, 100000000);
        } else if (arg == "--max-file-bytes-per-account") {
            config.maxFileBytesPerAccount =
                parseSize(value(), "--max-file-bytes-per-account", 1024, 1LL << 50);
        } else if (arg == "--trusted-proxy") {
            const std::string proxy = value();
            // Refuses a list in one argument, such as "A,B", so that each entry of trustedProxies
            // stands for a single proxy; several proxies need the option several times.
            if (proxy.empty() || proxy.find_first_of(" ,") != std::string::npos)
                throw std::runtime_error("--trusted-proxy needs one IP address");
            config.trustedProxies.push_back(proxy);
        } else if (arg == "--ts-window") {
            config.tsWindowSeconds = parseNumber(value(), "--ts-window", 1, 10 * 365 * 24 * 3600);
        } else {
            throw std::runtime_error("Unknown option " + arg + " (see --help)");
        }
    }
    // True when exactly one of the two is set. Neither means plain HTTP and both mean HTTPS; a
    // lone certificate or key stops the start instead of falling back to HTTP.
    if (config.tlsCert.empty() != config.tlsKey.empty())
        throw std::runtime_error("--tls-cert and --tls-key go together");

    // Leaves with an empty secret, null version data and limits that have not been adjusted, so
    // the command runs on a machine with no secret configured. Code that handles a command must
    // not rely on those members.
    if (!config.command.empty()) {
        // An administrator command only touches the storage; it signs nothing.
        if (config.storage.empty())
            config.storage = defaultStorage();
        return config;
    }
    if (secretFile) {
        // The file takes precedence over the environment, and a file that fails a check throws
        // rather than falling back to the variable. Permissions are tested before the content is
        // read.
        checkSecretFilePermissions(*secretFile);
        config.secret = checkedSecret(readFile(*secretFile, "secret file"));
    } else if (const char* fromEnvironment = std::getenv("SORVEL_SIGNING_SECRET")) {
        // A variable that is set but empty also gets here and fails the length check, so its error
        // speaks of 16 characters, not of a missing secret.
        config.secret = checkedSecret(fromEnvironment);
    } else {
        throw std::runtime_error("No signing secret: pass --secret-file PATH or set SORVEL_SIGNING_SECRET");
    }
    config.versionData = readVersionFile(versionFile);
    // Comes after the secret and version file checks because defaultStorage creates a folder; a
    // start refused by one of them leaves nothing behind on disk.
    if (config.storage.empty())
        config.storage = defaultStorage();
    // The file limit bounds every body as it arrives; the signed operations are checked again.
    config.maxFileBody = std::max(config.maxFileBody, config.maxBody);
    // One client must always be able to send one largest upload.
    config.maxRequestBytesPerAddress =
        std::max(config.maxRequestBytesPerAddress, config.maxFileBody + config.headRoom());
    // The three limits are raised in this order because each builds on the one before. By default
    // a request head may take 65536 + 64 * 2 * 8192 + 4096 = 1118208 bytes, and with a
    // 33554432-byte file body that makes 34672640, below the 67108864 per address, so nothing
    // changes. With --max-file-body 67108864 the per-address limit rises to 68227072, and a
    // smaller total would be lifted to the same value here.
    config.maxRequestBytes = std::max(config.maxRequestBytes, config.maxRequestBytesPerAddress);
    return config;
}

} // namespace sorvel::server
