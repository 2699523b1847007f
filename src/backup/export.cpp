#include <algorithm>
#include <future>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "backup/checks.h"
#include "backup/errors.h"
#include "backup/lease.h"
#include "backup/names.h"
#include "backup/table_pages.h"

namespace plumtide::backup {
namespace {

std::string releaseOrUnknown(const std::string& release) { return release.empty() ? "unknown" : release; }

struct Counts {
  std::string op;
  int tables = 0;
  int64_t rows = 0;
  int objects = 0;
  int totalObjects = 0;
  Progress at(std::string phase) const { return Progress{op, std::move(phase), tables, rows, objects, totalObjects}; }
};

Expected<DOManifest> exportDurableObject(const Context& ctx, const AdminClient& client, Writer& writer,
                                         WrittenRowsCheck& check, const std::string& kind, const std::string& id,
                                         Counts& progress, const Deps& deps) {
  auto schema = client.Schema(ctx, kind, id);
  if (!schema) return Fail(schema.error());
  if (auto st = check.BeginObject(kind, id, *schema); !st) return Fail(st.error());
  DOManifest out{kind, id, *schema, {}};
  auto to_check = [&check](std::string_view bytes) { check.Bytes(bytes); };
  for (const TableSchema& table : schema->tables) {
    auto entry = writer.Table(kind, id, table.name);
    if (!entry) return Fail(entry.error());
    check.BeginTable();
    // The bot answers the next page while this one is written.
    TablePages pages(ctx, table.name, [&](const Context& page_ctx, const std::optional<std::string>& cursor) {
      return client.PageText(page_ctx, kind, id, table, cursor);
    });
    for (;;) {
      auto page = pages.Take();
      if (!page) return Fail(page.error());
      if (auto st = (*entry)->AppendCompact(page->rows, to_check); !st) return Fail(st.error());
      if (auto st = check.Failed(); !st) return Fail(st.error());
      progress.rows += static_cast<int64_t>(page->rows.size());
      deps.report(progress.at("database"));
      if (!page->next || page->next->empty()) break;
    }
    check.EndTable((*entry)->Rows());
    out.rows[table.name] = (*entry)->Rows();
    progress.tables += 1;
    deps.report(progress.at("database"));
  }
  check.EndObject();
  return out;
}

// An object's body cut off one byte past its listed size: the writer refuses the longer body
// from that byte, and the rest of what the bot sends is never read into the archive.
class ListedBody final : public ByteStream {
 public:
  ListedBody(ByteStream& body, int64_t listed) : body_(body), left_(static_cast<uint64_t>(listed) + 1) {}
  Expected<size_t> Read(char* buffer, size_t n) override {
    if (left_ == 0) return size_t{0};
    auto got = body_.Read(buffer, static_cast<size_t>(std::min<uint64_t>(n, left_)));
    if (got) left_ -= *got;
    return got;
  }
  Status Close() override { return body_.Close(); }

 private:
  ByteStream& body_;
  uint64_t left_;
};

// One page of the bucket's listing into the archive, appended to `out`.
Status exportObjects(const Context& ctx, const AdminClient& client, Writer& writer,
                     const std::vector<ObjectInfo>& listed, Counts& progress, const Deps& deps, R2Manifest& out) {
  using Opened = Expected<std::unique_ptr<ByteStream>>;
  auto archived = [&](size_t i) { return listed[i].size <= kMaxArchivedObjectBytes; };
  // The next archived object's request goes out as soon as the current one's answer has begun, so
  // that the bot's time to answer it passes during a transfer rather than between two. Its body
  // then waits in its stream's pipe until the current object is written; the HTTP client does not
  // count that wait against the exchange's time limit (time its sink holds the transfer back), so
  // on a slow link each object still has its limit to itself.
  // After an object over the large-object threshold the lease is renewed at once rather than at
  // the next heartbeat. The renewal runs beside the next object; one that fails stops that
  // object's transfer and is the export's error, and each is awaited before the next renewal and
  // before the page ends, so a lost lease fails the export before the archive is finished.
  // Requests still open when the export stops are cancelled, and waited for, on the way out.
  struct Ahead {
    CancelableContext scope;
    std::future<Opened> opened;
    size_t index;
    std::future<Status> renewal;
    ~Ahead() {
      scope.cancel();
      if (renewal.valid()) renewal.wait();
    }
  } ahead{WithCancel(ctx), {}, listed.size(), {}};
  auto open_ahead = [&](size_t from) {
    ahead.index = from;
    while (ahead.index < listed.size() && !archived(ahead.index)) ++ahead.index;
    if (ahead.index == listed.size()) return;
    ahead.opened = std::async(std::launch::async, [&client, actx = ahead.scope.ctx, key = listed[ahead.index].key] {
      return client.GetObject(actx, key);
    });
  };
  auto renew = [&] {
    ahead.renewal = std::async(std::launch::async, [&client, scope = ahead.scope]() -> Status {
      auto info = client.Info(scope.ctx);
      if (info) return Ok();
      scope.cancel();
      return Fail(info.error());
    });
  };
  auto renewed = [&]() -> Status { return ahead.renewal.valid() ? ahead.renewal.get() : Ok(); };
  // A failure while the scope has ended (a lost renewal, or the export's own end) is the
  // renewal's failure when it has one.
  auto failed = [&](const Error& err) -> Status {
    if (ahead.scope.ctx.Done()) {
      if (Status st = renewed(); !st) return st;
    }
    return Fail(err);
  };

  for (size_t i = 0; i < listed.size(); ++i) {
    const ObjectInfo& object = listed[i];
    if (!archived(i)) {
      out.oversized.push_back(object.key);
    } else {
      auto entry = checkedObjectEntry(static_cast<int>(out.objects.size()) + 1);
      if (!entry) return Fail(entry.error());
      Opened stream = ahead.index == i ? ahead.opened.get() : client.GetObject(ahead.scope.ctx, object.key);
      if (!stream) return failed(stream.error());
      open_ahead(i + 1);
      ListedBody body(**stream, object.size);
      Status written = writer.Object(object.key, *entry, object.size, object.contentType, body);
      Status closed = body.Close();
      if (!written) return failed(written.error());
      if (!closed) return failed(closed.error());
      out.objects.push_back(R2Item{object.key, *entry, object.size, object.contentType});
      out.bytes += object.size;
      if (object.size > kLargeObjectBytes) {
        if (Status st = renewed(); !st) return st;
        renew();
      }
    }
    progress.objects += 1;
    deps.report(progress.at("objects"));
  }
  return renewed();
}

}  // namespace

Expected<Manifest> exportData(const Context& ctx, const AdminClient& client, const std::string& script_name,
                              Writer& writer, const Deps& deps, const domain::Snapshot& snapshot,
                              std::string_view op) {
  auto info = client.Info(ctx);
  if (!info) return Fail(info.error());
  Manifest m;
  m.format = 1;
  m.exportedAt = timefmt::FormatRFC3339Nano(deps.now());
  m.release = releaseOrUnknown(snapshot.ReleaseVersion);
  m.versionId = info->versionId;
  m.workerName = script_name;

  Counts progress{std::string(op)};
  deps.report(progress.at("database"));
  // Each object once, in the order Info names it first.
  std::vector<DORef> refs;
  std::set<std::pair<std::string, std::string>> named;
  auto add = [&](const std::string& kind, const std::string& id) {
    if (named.emplace(kind, id).second) refs.push_back({kind, id});
  };
  for (const auto& id : info->taskIds) add("task", id);
  for (const auto& id : info->botIds) add("bot", id);
  refs.push_back({"channel", ""});
  refs.push_back({"butler", ""});
  // Each table's rows get the dry run of the archive's checks as they are written, beside the
  // fetching of the next page; the database phase ends when they have passed it.
  {
    WrittenRowsCheck check(ctx);
    for (const DORef& ref : refs) {
      auto object = exportDurableObject(ctx, client, writer, check, ref.kind, ref.id, progress, deps);
      if (!object) return Fail(object.error());
      m.durableObjects.push_back(std::move(*object));
    }
    if (auto st = check.Finish(); !st) return Fail(st.error());
  }

  // Objects go into the archive page by page as the listing arrives, so a long listing never
  // waits whole in memory; totalObjects counts what has been listed so far.
  deps.report(progress.at("objects"));
  Status listed = client.ListObjectPages(ctx, [&](std::vector<ObjectInfo> page) -> Status {
    progress.totalObjects += static_cast<int>(page.size());
    if (progress.totalObjects > kMaxObjectIndex) {
      return Fail(Invalid(fmt::format("the bucket lists more than {} objects", kMaxObjectIndex)));
    }
    deps.report(progress.at("objects"));
    return exportObjects(ctx, client, writer, page, progress, deps, m.r2);
  });
  if (!listed) return Fail(listed.error());
  return m;
}

Expected<Manifest> Export(const Context& ctx, const std::string& account_id, const std::string& script_name,
                          const std::filesystem::path& archive_path, const Deps& deps) {
  deps.report(Progress{"export", "preparing"});
  auto op_id = deps.newOpID();
  if (!op_id) return Fail(op_id.error());
  auto conn = connect(ctx, account_id, script_name, *op_id, deps);
  if (!conn) return Fail(conn.error());

  // Held in this order and given back in the reverse one on failure: the temporary archive, the
  // lease, the target lock.
  auto writer = NewWriter(archive_path);
  if (!writer) return Fail(writer.error());
  auto client = acquireLease(ctx, account_id, script_name, conn->client, conn->justPublished, "export", deps);
  if (!client) return Fail(client.error());
  LeaseHold lease(&*client, deps);
  auto lock = lockTarget(ctx, account_id, script_name, deps);
  if (!lock) return Fail(lock.error());

  Expected<Manifest> manifest = Fail(NewError("backup: export did not run"));
  Status worked = withLeaseHeartbeat(ctx, *client, deps, [&](const Context& work_ctx) -> Status {
    manifest = exportData(work_ctx, *client, script_name, **writer, deps, conn->snapshot, "export");
    return manifest ? Ok() : Status(Fail(manifest.error()));
  });
  if (!worked) {
    lock->Release();
    return Fail(worked.error());
  }

  int tables = 0;
  int64_t rows = 0;
  for (const auto& object : manifest->durableObjects) {
    tables += static_cast<int>(object.schema.tables.size());
    for (const auto& [name, count] : object.rows) rows += count;
  }
  const int objects = static_cast<int>(manifest->r2.objects.size() + manifest->r2.oversized.size());
  deps.report(Progress{"export", "finishing", tables, rows, objects, objects});
  lease.Release();
  // An archive is only ever reported saved once its own restore would open it: the temporary
  // file goes through the checks of Open before it takes its name. The objects' lengths and
  // CRC-32s are the writer's own, taken from the bytes it wrote, so their data is not read again;
  // the rows had their dry run as they were written.
  Status finished = (*writer)->Finish(*manifest, [&ctx](const std::filesystem::path& written) -> Status {
    auto checked = Inspect(ctx, written, kWrittenArchiveChecks);
    return checked ? Ok() : Status(Fail(checked.error()));
  });
  if (!finished) return Fail(finished.error());
  return manifest;
}

}  // namespace plumtide::backup
