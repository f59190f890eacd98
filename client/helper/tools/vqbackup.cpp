// vqbackup: the backup's building blocks from the command line, for tests, benchmarks
// and manual checks.
//
//   vqbackup scan ROOT [--no-limit] [--index FILE] [--id ID] [--exclude NAME]...
//       walks ROOT as a backup root and prints the counters and the denied-folder report;
//   vqbackup push CONFIG STATE_DIR [--no-limit]
//       scans every root of the configuration file CONFIG, uploads each pending file to
//       the configured target, records it in STATE_DIR's index and prints a line per
//       file, the failures and a summary.
//
// Exit status: 0 when everything went through, 1 when a file failed, 2 on bad usage.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "backup/config.h"
#include "backup/index.h"
#include "backup/scan.h"
#include "backup/upload.h"

namespace {

namespace fs = std::filesystem;
using namespace vq::backup;

int usage() {
    std::fprintf(stderr,
                 "usage: vqbackup scan ROOT [--no-limit] [--index FILE] [--id ID] "
                 "[--exclude NAME]...\n"
                 "       vqbackup push CONFIG STATE_DIR [--no-limit]\n");
    return 2;
}

void print_counters(const scan::ScanStats& stats, const scan::RootScanReport& report) {
    std::printf(
        "scanned %llu\ncollected %llu\nskipped %llu\ntalk_excluded %llu\n"
        "denied_dirs %llu\n",
        (unsigned long long)stats.scanned.load(), (unsigned long long)stats.collected.load(),
        (unsigned long long)stats.skipped.load(), (unsigned long long)report.talk_excluded,
        (unsigned long long)report.denied_dirs);
}

int run_scan(const std::vector<std::string_view>& args) {
    scan::BackupRoot root{"root", {}, {}};
    scan::ScanLimits limits;
    fs::path index_file;
    for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a == "--no-limit") {
            limits.max_files = SIZE_MAX;
        } else if ((a == "--index" || a == "--id" || a == "--exclude") && i + 1 < args.size()) {
            std::string v(args[++i]);
            if (a == "--index") index_file = v;
            if (a == "--id") root.id = v;
            if (a == "--exclude") root.excludes.push_back(v);
        } else if (root.path.empty() && !a.starts_with("--")) {
            root.path = std::string(a);
        } else {
            return usage();
        }
    }
    if (root.path.empty()) return usage();
    BackupIndex index = index_file.empty() ? BackupIndex() : BackupIndex::load(index_file);
    scan::ScanStats stats;
    scan::RootScanReport report;
    std::atomic<bool> cancel{false};
    auto files = scan::scan_root(root, index, limits, stats, cancel, report);
    print_counters(stats, report);
    std::printf("indexed %zu\n", index.entries().size());
    if (auto d = report.describe()) std::printf("%s\n", d->c_str());
    // The process ends here: handing every entry and path back to the allocator one by
    // one would only add to the time the benchmarks measure.
    std::fflush(stdout);
    std::_Exit(0);
}

int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int run_push(const std::vector<std::string_view>& args) {
    std::vector<std::string> positional;
    scan::ScanLimits limits;
    for (auto a : args) {
        if (a == "--no-limit")
            limits.max_files = SIZE_MAX;
        else if (a.starts_with("--"))
            return usage();
        else
            positional.emplace_back(a);
    }
    if (positional.size() != 2) return usage();
    const BackupConfig config = load_config_from(positional[0]);
    if (config.target_host.empty() || config.roots.empty()) {
        std::fprintf(stderr, "vqbackup: %s names no target or no folder\n", positional[0].c_str());
        return 2;
    }
    if (auto refused = target_refusal(config)) {
        std::fprintf(stderr, "vqbackup: %s\n", refused->c_str());
        return 2;
    }
    BackupIndex index = BackupIndex::load(fs::path(positional[1]) / kIndexFile);
    Uploader uploader(UploadTarget::from_config(config));
    scan::ScanStats stats;
    std::atomic<bool> cancel{false};
    uint64_t uploaded = 0, failed = 0, denied = 0, bytes = 0;
    bool unreachable = false;
    const auto start = std::chrono::steady_clock::now();

    for (const auto& rc : config.roots) {
        scan::RootScanReport report;
        auto files = scan::scan_root(to_root(rc), index, limits, stats, cancel, report);
        if (auto d = report.describe()) std::printf("[%s] %s\n", rc.name.c_str(), d->c_str());
        for (const auto& f : files) {
            auto r = uploader.upload(rc.name, f);
            if (r) {
                ++uploaded;
                bytes += f.size;
                std::printf("uploaded: %s\n", f.rel_path.c_str());
                auto rec = index.record(
                    {rc.id, f.rel_path, f.size, f.mtime_ms, now_ms(), config.target_label});
                if (!rec) std::printf("index: %s\n", rec.error().text.c_str());
                continue;
            }
            const auto& e = r.error();
            if (e.kind() == UploadError::Kind::PermissionDenied)
                ++denied;
            else
                ++failed;
            std::printf("failed: %s: %s\n", f.rel_path.c_str(), e.display().c_str());
            // Nothing else can get through to a target that cannot be reached.
            if (e.kind() == UploadError::Kind::Transfer) {
                unreachable = true;
                break;
            }
        }
        if (unreachable) break;
    }
    (void)index.compact_if_needed();
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("summary: uploaded %llu, failed %llu, denied %llu, bytes %llu, seconds %.3f%s\n",
                (unsigned long long)uploaded, (unsigned long long)failed,
                (unsigned long long)denied, (unsigned long long)bytes, secs,
                unreachable ? ", target unreachable" : "");
    return failed || denied ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    std::string_view cmd = argv[1];
    std::vector<std::string_view> args(argv + 2, argv + argc);
    if (cmd == "scan") return run_scan(args);
    if (cmd == "push") return run_push(args);
    return usage();
}
