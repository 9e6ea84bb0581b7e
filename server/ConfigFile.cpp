/*
 * Turns a settings file into command-line arguments, so that the option parser sees one flat list.
 * expandConfigFile splits the arguments into the --config path and the rest, readOptions turns
 * each setting line into a "--name" and a value, and these pairs go in ahead of the remaining
 * options. Names are not checked against known options here; a line that cannot be read throws
 * with the path and line number.
 */
#include "ConfigFile.h"

#include <fstream>
#include <stdexcept>

namespace sorvel::server {

namespace {
// Carriage return counts as blank, so a file with CRLF line ends reads the same as one with LF.
std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::vector<std::string> readOptions(const std::string& path) {
    std::ifstream in(path);
    if (!in)
        throw std::runtime_error("Cannot read the configuration file " + path);
    std::vector<std::string> options;
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        const std::string text = trimmed(line);
        if (text.empty() || text.front() == '#')
            continue;
        // The first "=" splits, so a value may hold more of them: "key = a=b" gives "--key" and
        // "a=b". A "#" after the value stays part of it.
        const auto equals = text.find('=');
        const std::string where = path + ":" + std::to_string(number);
        if (equals == std::string::npos)
            throw std::runtime_error(where + ": expected \"name = value\"");
        const std::string name = trimmed(text.substr(0, equals));
        const std::string value = trimmed(text.substr(equals + 1));
        if (name.empty() || name.front() == '-' || name.find_first_of(" \t") != std::string::npos)
            throw std::runtime_error(where + ": \"" + name + "\" is not an option name");
        // A nested "config" would never be expanded, since the pairs read here are not scanned
        // again.
        if (name == "config" || name == "help")
            throw std::runtime_error(where + ": \"" + name + "\" cannot be set in a configuration file");
        options.push_back("--" + name);
        options.push_back(value);
    }
    return options;
}
} // namespace

std::vector<std::string> expandConfigFile(const std::vector<std::string>& args) {
    std::vector<std::string> rest;
    std::vector<std::string> fromFile;
    bool seen = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != "--config") {
            rest.push_back(args[i]);
            continue;
        }
        if (seen)
            throw std::runtime_error("--config may be given once");
        if (i + 1 >= args.size())
            throw std::runtime_error("--config needs a value");
        seen = true;
        fromFile = readOptions(args[++i]);
    }
    if (!seen)
        return args;
    // An administrator command and its argument stay in front.
    std::vector<std::string> expanded;
    size_t first = 0;
    // With "add bob --config f --port 1", "add" and "bob" go first, then the pairs from f, then
    // "--port 1".
    if (!rest.empty() && rest.front().rfind("--", 0) != 0) {
        expanded.push_back(rest[0]);
        first = 1;
        if (rest.size() > 1 && rest[1].rfind("--", 0) != 0) {
            expanded.push_back(rest[1]);
            first = 2;
        }
    }
    expanded.insert(expanded.end(), fromFile.begin(), fromFile.end());
    expanded.insert(expanded.end(), rest.begin() + static_cast<std::ptrdiff_t>(first), rest.end());
    return expanded;
}

} // namespace sorvel::server
