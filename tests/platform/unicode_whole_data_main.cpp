// The Unicode report made with ICU's whole data, which this program links
// in place of the data the updater carries: the reference of the tests.
#include <cstdio>

#include "unicode_report.h"

int main() {
    std::string report = UnicodeReport();
    return fwrite(report.data(), 1, report.size(), stdout) == report.size() && fflush(stdout) == 0
               ? 0
               : 1;
}
