// Benchmark of the staging stage: the time the stage takes to decompress a
// root archive onto a volume, against a bare "xz -cd" of the same archive
// onto the same volume, each made durable the same way (its file system
// synced), in one run of the appliance sandbox. Not a test:
// scripts/bench-staging.sh builds and runs it.
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "sandbox.h"
#include "updater.h"
#include "updater_stages.h"
#include "updater_version.h"

namespace {

constexpr const char kPatchDir[] = "/pkg/upd@te";
constexpr int kRounds = 15;

double Seconds(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Text-like records: xz packs them about four to one and unpacks them at
// its usual pace.
void WriteRecords(const std::string &path, size_t bytes) {
    FILE *fp = fopen(path.c_str(), "w");
    if (fp == nullptr) {
        perror(path.c_str());
        exit(1);
    }
    unsigned long x = 88172645463325252ul;
    char line[128];
    for (size_t n = 0, i = 0; n < bytes; i++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        int len =
            snprintf(line, sizeof(line), "%010zu owner=%04lx size=%08lx path=/usr/lib/%06lx\n", i,
                     x & 0xfff, (x >> 12) & 0xffffff, (x >> 40) % 50000);
        fwrite(line, 1, static_cast<size_t>(len), fp);
        n += static_cast<size_t>(len);
    }
    fclose(fp);
}

int Bench() {
    snprintf(gVolume, sizeof(gVolume), "%s", "/volume1");
    snprintf(gPatchDir, sizeof(gPatchDir), "%s", kPatchDir);
    const size_t bytes = 272u << 20;
    if (system("mkdir -p /pkg/upd@te /tmp/tree/usr/share") != 0) {
        return 1;
    }
    WriteRecords("/tmp/tree/usr/share/records.txt", bytes);
    if (system("tar -C /tmp/tree -cf - . | xz -T0 -3 > /pkg/upd@te/hda1.tgz") != 0) {
        return 1;
    }
    struct stat st;
    stat("/pkg/upd@te/hda1.tgz", &st);
    printf("archive: %lld MiB compressed, %zu MiB decompressed\n",
           static_cast<long long>(st.st_size >> 20), bytes >> 20);

    PatchVersionInfo info = {};
    info.extractsize = static_cast<int64_t>(bytes / 1024 + 10);
    // The first round of each only warms the caches.
    std::vector<double> bare, stage;
    auto runBare = [] {
        auto t = std::chrono::steady_clock::now();
        // Made durable as the stage makes its archive: the volume synced.
        int rc = system(
            "/usr/bin/xz -cd /pkg/upd@te/hda1.tgz > /volume1/bare.tar && sync -f "
            "/volume1/bare.tar");
        double b = Seconds(t);
        unlink("/volume1/bare.tar");
        return rc == 0 ? b : -1;
    };
    auto runStage = [&info] {
        auto t = std::chrono::steady_clock::now();
        int rc = UPDTStageUpgradeFiles(&info, 1);
        double s = Seconds(t);
        unlink("/volume1/KestUpgrade.tar");
        unlink("/volume1/checksum.kest");
        return rc == 0 ? s : -1;
    };
    // The first round only warms the caches; the order alternates, so that
    // a drift of the machine's load weighs on both alike.
    for (int round = 0; round <= kRounds; round++) {
        double b, s;
        if (round % 2 == 0) {
            b = runBare();
            s = runStage();
        } else {
            s = runStage();
            b = runBare();
        }
        if (b < 0 || s < 0) {
            fprintf(stderr, "round %d failed\n", round);
            return 1;
        }
        if (round > 0) {
            bare.push_back(b);
            stage.push_back(s);
            printf("round %d: xz -cd %.3f s, stage %.3f s\n", round, b, s);
        }
    }
    // What the stage does beyond decompressing: the checksum line of the
    // staged archive.
    if (system("/usr/bin/xz -cd /pkg/upd@te/hda1.tgz > /volume1/KestUpgrade.tar") != 0) {
        return 1;
    }
    auto t = std::chrono::steady_clock::now();
    UPDTWriteStagedChecksum("/volume1/KestUpgrade.tar");
    double checksum = Seconds(t);

    // The fastest round of each is the least disturbed by other load.
    double mb = Median(bare), ms = Median(stage);
    double fb = *std::min_element(bare.begin(), bare.end());
    double fs = *std::min_element(stage.begin(), stage.end());
    printf("median: xz -cd %.3f s, stage %.3f s; fastest: xz -cd %.3f s, stage %.3f s\n", mb, ms,
           fb, fs);
    printf("the checksum line alone: %.3f s\n", checksum);
    printf("ratio stage / xz -cd: %.3f (medians), %.3f (fastest rounds)\n", ms / mb, fs / fb);
    printf("ratio without the checksum line: %.3f (medians), %.3f (fastest rounds)\n",
           (ms - checksum) / mb, (fs - checksum) / fb);
    return 0;
}

}  // namespace

int main() {
    Sandbox sb;
    sb.VolumeImage(1024);
    SandboxResult r = sb.RunFn(Bench, std::chrono::seconds(1800));
    fputs(r.out.c_str(), stdout);
    fputs(r.err.c_str(), stderr);
    return r.ExitCode() == 0 ? 0 : 1;
}
