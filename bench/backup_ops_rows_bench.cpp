// The export's rows phase on the client alone, without the bot or the network: the ops bench's
// large table (ROWS rows of its shape, its index) as pages of the bot's text, each decoded as
// the export decodes it, written into an archive's table entry and handed to the written-rows
// dry run, as the export does. Prints the processor time per row, of the whole process and of
// the export's own thread (decoding, compaction, the entry's deflate), with the peak RSS; a
// profile of this program is the client's side of bench_backup_ops's rows-cpu.
//   bench_backup_ops_rows ROWS [ROUNDS]
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backup/admin_client.h"
#include "backup/archive.h"
#include "backup/dryrun.h"
#include "backup_ops_measure.h"

namespace {

using namespace plumtide;
using bench::CPUSeconds;
using bench::Die;
using bench::Load;
using bench::Must;
using bench::PeakKiB;
namespace fs = std::filesystem;


}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: bench_backup_ops_rows ROWS [ROUNDS]\n");
    return 2;
  }
  const int rows = std::stoi(argv[1]);
  const int rounds = argc == 3 ? std::max(1, std::stoi(argv[2])) : 1;
  constexpr size_t kPageBytes = 1 << 20;  // about what the bot answers per page

  // The pages' texts, made before the clock starts.
  std::vector<std::string> pages;
  for (int i = 0; i < rows;) {
    std::string page = R"({"rows":[)";
    for (bool first = true; i < rows && page.size() < kPageBytes; ++i, first = false) {
      if (!first) page += ',';
      page += bench::LargeTableRow(i);
    }
    page += fmt::format(R"(],"next":{})", i < rows ? fmt::format("\"c{}\"", i) : "null");
    page += '}';
    pages.push_back(std::move(page));
  }

  backup::DBSchema schema;
  schema.tables.push_back(
      {"messages", bench::kLargeTable, false});
  schema.indexes.push_back(bench::kLargeTableIndex);

  char tmpl[] = "/tmp/plumtide-bench-rows-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  for (int round = 0; round < rounds; ++round) {
    const double cpu_start = CPUSeconds(RUSAGE_SELF);
    const double main_start = CPUSeconds(RUSAGE_THREAD);
    const auto start = std::chrono::steady_clock::now();
    {
      auto writer = backup::Writer::New(dir / "backup.zip");
      if (!writer) Die("writer", writer.error());
      backup::WrittenRowsCheck check(Background());
      Must(check.BeginObject("task", "t1", schema), "begin");
      auto entry = (*writer)->Table("task", "t1", "messages");
      if (!entry) Die("table", entry.error());
      check.BeginTable();
      auto to_check = [&check](std::string_view bytes) { check.Bytes(bytes); };
      for (const std::string& text : pages) {
        auto page = backup::AdminClient::DecodePage(text);
        if (!page) Die("page", page.error());
        Must((*entry)->AppendCompact(page->rows, to_check), "append");
        Must(check.Failed(), "dry run");
      }
      check.EndTable((*entry)->Rows());
      check.EndObject();
      Must(check.Finish(), "dry run");
      (void)(*writer)->Abort();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = CPUSeconds(RUSAGE_SELF) - cpu_start;
    const double main_cpu = CPUSeconds(RUSAGE_THREAD) - main_start;
    std::printf("rows=%d seconds=%.2f cpu=%.2fs (%.2f us/row) export-thread=%.2f us/row others=%.2f us/row "
                "peak_rss_mib=%.1f load=%.2f\n",
                rows, seconds, cpu, cpu * 1e6 / rows, main_cpu * 1e6 / rows, (cpu - main_cpu) * 1e6 / rows,
                PeakKiB() / 1024.0, Load());
    std::fflush(stdout);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
