// What reading an upload's rows costs the server: hostile rows (many keys, a value of nested lists)
// against a whole 10,000-item vault.
//
//   upload_bench

#include "server/ErrorCodes.h"
#include "server/RequestParsing.h"

#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <string>

namespace {

using sorvel::protocol::ObjectKind;

const std::string GUID = "0A1B2C3D-0000-4000-8000-00000000000A";

// The name is inserted as raw JSON, so the caller brings its own quotes or passes a list.
std::string itemRow(const std::string& name) {
    return R"({"classGUID":null,"GUID":")" + GUID + R"(","name":)" + name +
           R"(,"order":3,"color":"FFF44336","icon":"icon","loginName":"bG9naW4=","password":"cGFzcw==",)"
           R"("url":"dXJs","other1":null,"other2":"","other3":"b3RoZXI=","image":null,"audio":null,)"
           R"("photo":null,"isImage":0,"isAudio":0,"isPhoto":0,"lastUpdate":1700000001.25,"status":1})";
}

// Linux reports this value in KiB. It is a high-water mark of the process and never falls.
long peakKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

struct Cost {
    double ms;
    long peakKiB;
};

// Prints the time to read the rows, the growth of peak memory, and the error code (0: accepted).
Cost measure(const char* label, const std::string& text) {
    // Hands free heap pages back to the system, so less memory left over from the previous case
    // hides the growth of this one. The input text already exists and is not part of the growth.
    malloc_trim(0);
    const long before = peakKiB();
    const auto started = std::chrono::steady_clock::now();
    int code = 0;
    try {
        sorvel::server::readUploadRows(text, ObjectKind::Item, 20000);
    } catch (const sorvel::server::ApiError& error) {
        code = static_cast<int>(error.code());
    }
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    std::printf("%-34s %8.1f MiB  %10.1f ms  peak +%ld KiB  code %d\n", label, text.size() / 1048576.0, ms,
                peakKiB() - before, code);
    return {ms, peakKiB() - before};
}

// A count of 2 gives {"items":[{"k0":1,"k1":1}]}, one row with distinct keys.
std::string manyKeys(int count) {
    std::string text = "{\"items\":[{";
    for (int i = 0; i < count; ++i)
        text += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    return text + "}]}";
}

} // namespace

int main() {
    const Cost keys100k = measure("one row of 100,000 keys", manyKeys(100000));
    // Twice the keys of the case before: about twice the time means linear cost, four times means
    // quadratic.
    const Cost keys200k = measure("one row of 200,000 keys", manyKeys(200000));
    std::string lists = "[[]";
    // Each round adds three bytes, so reaching 15 MiB takes about 5.2 million empty lists. The
    // closing bracket is added in the call.
    while (lists.size() < (15u << 20))
        lists += ",[]";
    const Cost nested = measure("a name of 15 MiB of lists", "{\"items\":[" + itemRow(lists + "]") + "]}");
    std::string vault = "{\"items\":[";
    for (int i = 0; i < 10000; ++i)
        vault += (i ? "," : "") + itemRow("\"aXRlbQ==\"");
    // The ordinary load against which the other cases are read.
    const Cost items = measure("10,000 items", vault + "]}");
    std::printf("RESULT keys100k_ms=%.1f keys200k_ms=%.1f nested_peak_kib=%ld vault_ms=%.1f\n", keys100k.ms,
                keys200k.ms, nested.peakKiB, items.ms);
    return 0;
}
