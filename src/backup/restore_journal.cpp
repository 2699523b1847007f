#include "backup/restore_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "deployment/journal.h"
#include "domain/error.h"

namespace plumtide::backup {
namespace {

namespace fs = std::filesystem;

Error ErrnoError(int err) { return NewError(std::strerror(err)); }

Status ReadTime(const json::Value& v, std::string_view name, timefmt::SysTime& out) {
  std::string stamp;
  if (auto st = json::ReadField(v, name, stamp); !st) return st;
  if (stamp.empty()) return Ok();
  auto t = timefmt::ParseRFC3339(stamp);
  if (!t) return Fail(Wrap(fmt::format("json: field \"{}\"", name), t.error()));
  out = *t;
  return Ok();
}

}  // namespace

Expected<std::string> EncodeRestoreRecord(const RestoreRecord& r) {
  json::Writer w(/*indent=*/true);
  w.BeginObject();
  w.Key("operationId").String(r.OperationID);
  w.Key("target").BeginObject();
  w.Key("AccountID").String(r.Target.AccountID);
  w.Key("ScriptName").String(r.Target.ScriptName);
  w.EndObject();
  w.Key("backupPath").String(r.BackupPath);
  w.Key("snapshotPath").String(r.SnapshotPath);
  w.Key("state").String(r.State);
  if (!r.FailureCode.empty()) w.Key("failureCode").String(r.FailureCode);
  w.Key("createdAt").String(deployment::FormatJournalTime(r.CreatedAt));
  w.Key("updatedAt").String(deployment::FormatJournalTime(r.UpdatedAt));
  w.EndObject();
  return w.Finish();
}

Expected<RestoreRecord> DecodeRestoreRecord(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  const json::Value& v = *doc;
  if (auto st = json::RequireObject(v, "restore record"); !st) return Fail(st.error());
  RestoreRecord r;
  for (auto [name, field] : {std::pair{"operationId", &r.OperationID}, {"backupPath", &r.BackupPath},
                             {"snapshotPath", &r.SnapshotPath}, {"state", &r.State},
                             {"failureCode", &r.FailureCode}}) {
    if (auto st = json::ReadField(v, name, *field); !st) return Fail(st.error());
  }
  if (const json::Value* target = v.FindFold("target"); target && !target->is_null()) {
    if (auto st = json::RequireObject(*target, "target"); !st) return Fail(st.error());
    if (auto st = json::ReadField(*target, "AccountID", r.Target.AccountID); !st) {
      return Fail(st.error());
    }
    if (auto st = json::ReadField(*target, "ScriptName", r.Target.ScriptName); !st) {
      return Fail(st.error());
    }
  }
  if (auto st = ReadTime(v, "createdAt", r.CreatedAt); !st) return Fail(st.error());
  if (auto st = ReadTime(v, "updatedAt", r.UpdatedAt); !st) return Fail(st.error());
  return r;
}

Expected<RestoreJournal> NewRestoreJournal(const fs::path& folder) {
  if (folder.empty()) return Fail("backup: restore journal directory is empty");
  if (auto st = files::MakeDirs(folder); !st) {
    return Fail(Wrap("backup: create restore journal directory", st.error()));
  }
  return RestoreJournal(folder / "restore.json");
}

Expected<std::optional<RestoreRecord>> RestoreJournal::Pending() const {
  auto text = files::ReadFile(path_);
  if (!text) {
    if (Is(text.error(), files::kErrNotExist)) return std::optional<RestoreRecord>();
    return Fail(Wrap("backup: read restore journal", text.error()));
  }
  auto record = DecodeRestoreRecord(*text);
  if (!record) {
    return Fail(domain::NewCodedError("RESTORE_JOURNAL_CORRUPT",
                                      "decode restore journal: " + record.error().Text()));
  }
  return std::optional<RestoreRecord>(std::move(*record));
}

Status RestoreJournal::Save(const RestoreRecord& record) const {
  auto data = EncodeRestoreRecord(record);
  if (!data) return Fail(Wrap("backup: encode restore journal", data.error()));

  fs::path tmp = path_;
  tmp += ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Wrap("backup: create restore journal", ErrnoError(errno)));
  auto fail = [&](std::string_view what, int err) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Wrap(what, ErrnoError(err)));
  };
  // An old temporary file keeps its mode; the journal is the owner's alone.
  if (::fchmod(fd, 0600) != 0) return fail("backup: create restore journal", errno);

  std::string_view rest = *data;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("backup: write restore journal", errno);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("backup: sync restore journal", errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail("backup: close restore journal", errno);
  if (::rename(tmp.c_str(), path_.c_str()) != 0) return fail("backup: replace restore journal", errno);
  (void)files::SyncFolder(path_.parent_path());
  return Ok();
}

Status RestoreJournal::Clear() const {
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return Fail(Wrap("backup: clear restore journal", ErrnoError(errno)));
  }
  return Ok();
}

}  // namespace plumtide::backup
