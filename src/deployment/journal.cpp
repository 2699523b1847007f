#include "deployment/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/file_ops.h"
#include "base/files.h"
#include "base/json.h"
#include "base/text.h"

namespace plumtide::deployment {
namespace {

namespace fs = std::filesystem;

Error Errno(std::string_view op, const fs::path& path, int err) {
  return NewError(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)));
}

void WriteStep(json::Writer& w, const domain::Step& step) {
  w.BeginObject();
  w.Key("ID").String(step.ID);
  w.Key("State").String(step.State);
  w.Key("Message").String(step.Message);
  w.Key("Evidence").String(step.Evidence);
  w.EndObject();
}

Status ReadStep(const json::Value& v, domain::Step& step) {
  if (auto st = json::RequireObject(v, "step"); !st) return st;
  for (auto [name, field] : {std::pair{"ID", &step.ID}, {"State", &step.State},
                             {"Message", &step.Message}, {"Evidence", &step.Evidence}}) {
    if (auto st = json::ReadField(v, name, *field); !st) return st;
  }
  return Ok();
}

// The last member whose name matches without regard to case, or nullptr.
const json::Value* Member(const json::Value& obj, std::string_view name) {
  return obj.FindFold(name);
}

}  // namespace

bool ValidOperationID(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string FormatJournalTime(timefmt::SysTime t) {
  using namespace std::chrono;
  std::time_t secs = system_clock::to_time_t(time_point_cast<seconds>(t));
  if (time_point_cast<seconds>(t) > t) --secs;  // floor for times before the epoch
  std::tm local{};
  localtime_r(&secs, &local);
  long offset = local.tm_gmtoff;
  // Format the local wall time by shifting the instant and formatting it as UTC.
  std::string utc = timefmt::FormatRFC3339Nano(t + seconds(offset));
  if (offset == 0) return utc;
  utc.pop_back();  // the "Z"
  char sign = offset < 0 ? '-' : '+';
  long mins = (offset < 0 ? -offset : offset) / 60;
  return fmt::format("{}{}{:02}:{:02}", utc, sign, mins / 60, mins % 60);
}

Expected<std::string> EncodeOperationRecord(const OperationRecord& r) {
  json::Writer w(/*indent=*/true);
  w.BeginObject();
  w.Key("operationId").String(r.OperationID);
  if (!r.Kind.empty()) w.Key("kind").String(r.Kind);
  w.Key("target").BeginObject();
  w.Key("AccountID").String(r.Target.AccountID);
  w.Key("ScriptName").String(r.Target.ScriptName);
  w.EndObject();
  w.Key("state").String(r.State);
  w.Key("steps");
  if (r.Steps.empty()) {
    w.Null();
  } else {
    w.BeginArray();
    for (const auto& step : r.Steps) WriteStep(w, step);
    w.EndArray();
  }
  w.Key("baseFingerprint").String(r.BaseFingerprint);
  w.Key("baseVersionId").String(r.BaseVersionID);
  w.Key("stagedVersionId").String(r.StagedVersionID);
  if (!r.DeploymentID.empty()) w.Key("deploymentId").String(r.DeploymentID);
  w.Key("secretRefs").OptionalStringList(r.SecretRefs);
  if (!r.ConfigJSON.empty()) {
    // Written as a JSON value (indented with the rest), keeping its number literals.
    auto config = json::Parse(r.ConfigJSON);
    if (!config) return Fail(config.error());
    w.Key("configJson").Value(*config);
  }
  if (!r.Vars.empty()) w.Key("vars").StringMap(r.Vars);
  if (r.AllowReleaseChange) w.Key("allowReleaseChange").Bool(true);
  if (!r.SecretEdits.empty()) {
    w.Key("secretEdits").BeginArray();
    for (const auto& edit : r.SecretEdits) {
      w.BeginObject();
      w.Key("name").String(edit.Name);
      w.Key("operation").String(edit.Operation);
      w.EndObject();
    }
    w.EndArray();
  }
  w.Key("stageAttempted").Bool(r.StageAttempted);
  if (r.CleanupPending) w.Key("cleanupPending").Bool(true);
  if (!r.FailureCode.empty()) w.Key("failureCode").String(r.FailureCode);
  if (!r.BucketName.empty()) w.Key("bucketName").String(r.BucketName);
  if (!r.PublicBaseURL.empty()) w.Key("publicBaseUrl").String(r.PublicBaseURL);
  if (!r.ReleaseVersion.empty()) w.Key("releaseVersion").String(r.ReleaseVersion);
  if (!r.ActiveChannel.empty()) w.Key("activeChannel").String(r.ActiveChannel);
  if (r.BucketCreateAttempted) w.Key("bucketCreateAttempted").Bool(true);
  if (r.ScriptUploadAttempted) w.Key("scriptUploadAttempted").Bool(true);
  w.Key("createdAt").String(FormatJournalTime(r.CreatedAt));
  w.Key("updatedAt").String(FormatJournalTime(r.UpdatedAt));
  w.EndObject();
  return w.Finish();
}

Expected<OperationRecord> DecodeOperationRecord(std::string_view text) {
  auto doc = json::Parse(text);
  if (!doc) return Fail(doc.error());
  if (auto st = json::RequireObject(*doc, "operation record"); !st) return Fail(st.error());
  const json::Value& v = *doc;
  OperationRecord r;

  for (auto [name, field] : {
           std::pair{"operationId", &r.OperationID}, {"kind", &r.Kind}, {"state", &r.State},
           {"baseFingerprint", &r.BaseFingerprint}, {"baseVersionId", &r.BaseVersionID},
           {"stagedVersionId", &r.StagedVersionID}, {"deploymentId", &r.DeploymentID},
           {"failureCode", &r.FailureCode}, {"bucketName", &r.BucketName},
           {"publicBaseUrl", &r.PublicBaseURL}, {"releaseVersion", &r.ReleaseVersion},
           {"activeChannel", &r.ActiveChannel}}) {
    if (auto st = json::ReadField(v, name, *field); !st) return Fail(st.error());
  }
  for (auto [name, field] : {
           std::pair{"allowReleaseChange", &r.AllowReleaseChange},
           {"stageAttempted", &r.StageAttempted}, {"cleanupPending", &r.CleanupPending},
           {"bucketCreateAttempted", &r.BucketCreateAttempted},
           {"scriptUploadAttempted", &r.ScriptUploadAttempted}}) {
    if (auto st = json::ReadField(v, name, *field); !st) return Fail(st.error());
  }
  if (auto st = json::ReadField(v, "secretRefs", r.SecretRefs); !st) return Fail(st.error());
  if (auto st = json::ReadField(v, "vars", r.Vars); !st) return Fail(st.error());

  if (const json::Value* target = Member(v, "target"); target && !target->is_null()) {
    if (auto st = json::RequireObject(*target, "target"); !st) return Fail(st.error());
    if (auto st = json::ReadField(*target, "AccountID", r.Target.AccountID); !st) {
      return Fail(st.error());
    }
    if (auto st = json::ReadField(*target, "ScriptName", r.Target.ScriptName); !st) {
      return Fail(st.error());
    }
  }
  if (const json::Value* steps = Member(v, "steps"); steps && !steps->is_null()) {
    if (!steps->is_array()) return Fail("json: cannot read \"steps\" into a list");
    for (const auto& m : steps->members()) {
      domain::Step step;
      if (auto st = ReadStep(m.value, step); !st) return Fail(st.error());
      r.Steps.push_back(std::move(step));
    }
  }
  if (const json::Value* edits = Member(v, "secretEdits"); edits && !edits->is_null()) {
    if (!edits->is_array()) return Fail("json: cannot read \"secretEdits\" into a list");
    for (const auto& m : edits->members()) {
      if (auto st = json::RequireObject(m.value, "secret edit"); !st) return Fail(st.error());
      std::string name, operation;
      if (auto st = json::ReadField(m.value, "name", name); !st) return Fail(st.error());
      if (auto st = json::ReadField(m.value, "operation", operation); !st) {
        return Fail(st.error());
      }
      r.SecretEdits.push_back(domain::NewSecretEdit(name, operation, ""));
    }
  }
  if (const json::Value* config = Member(v, "configJson"); config && !config->is_null()) {
    r.ConfigJSON = json::WriteCompact(*config);
  }
  for (auto [name, field] : {std::pair{"createdAt", &r.CreatedAt}, {"updatedAt", &r.UpdatedAt}}) {
    std::string stamp;
    if (auto st = json::ReadField(v, name, stamp); !st) return Fail(st.error());
    if (stamp.empty()) continue;
    auto t = timefmt::ParseRFC3339(stamp);
    if (!t) return Fail(Wrap(fmt::format("json: field {}", text::Quote(name)), t.error()));
    *field = *t;
  }
  return r;
}

Expected<Journal> NewJournal(const fs::path& dir) {
  if (dir.empty()) return Fail("deployment: journal directory is empty");
  if (auto st = files::MakeDirs(dir); !st) {
    return Fail(Wrap("deployment: create journal directory", st.error()));
  }
  return Journal(dir);
}

Status Journal::Save(const OperationRecord& record) {
  if (!ValidOperationID(record.OperationID)) return Fail("deployment: invalid operation id");
  auto data = EncodeOperationRecord(record);
  if (!data) return Fail(Wrap("deployment: encode operation", data.error()));

  std::string tmpl = (dir_ / ".operation-XXXXXX.tmp").string();
  int fd = mkstemps(tmpl.data(), 4);
  if (fd < 0) {
    return Fail(Wrap("deployment: create temporary operation file",
                     Errno("open", dir_ / ".operation-*.tmp", errno)));
  }
  const fs::path tmp = tmpl;
  auto give_up = [&](std::string_view prefix, Error cause, bool close_fd) {
    if (close_fd) files::Ops().close(fd);
    ::unlink(tmp.c_str());
    return Fail(Wrap(prefix, std::move(cause)));
  };
  if (::fchmod(fd, 0600) != 0) {
    return give_up("deployment: set operation file permissions", Errno("chmod", tmp, errno), true);
  }
  std::string_view rest = *data;
  while (!rest.empty()) {
    ssize_t n = files::Ops().write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up("deployment: write operation file", Errno("write", tmp, errno), true);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  if (files::Ops().fsync(fd) != 0) {
    return give_up("deployment: sync operation file", Errno("sync", tmp, errno), true);
  }
  if (files::Ops().close(fd) != 0) {
    return give_up("deployment: close operation file", Errno("close", tmp, errno), false);
  }
  const fs::path final_path = dir_ / (record.OperationID + ".json");
  if (files::Ops().rename(tmp.c_str(), final_path.c_str()) != 0) {
    return give_up("deployment: replace operation file",
                   NewError(fmt::format("rename {} {}: {}", tmp.string(), final_path.string(),
                                        std::strerror(errno))),
                   false);
  }
  if (auto st = files::SyncFolder(dir_); !st) {
    return Fail(Wrap("deployment: sync journal directory", st.error()));
  }
  return Ok();
}

Expected<OperationRecord> Journal::Load(std::string_view operation_id) {
  if (!ValidOperationID(operation_id)) return Fail("deployment: invalid operation id");
  auto text = files::ReadFile(dir_ / (std::string(operation_id) + ".json"));
  if (!text) return Fail(Wrap("deployment: read operation", text.error()));
  auto record = DecodeOperationRecord(*text);
  if (!record) return Fail(Wrap("deployment: decode operation", record.error()));
  if (record->OperationID != operation_id) return Fail("deployment: operation file id mismatch");
  return record;
}

Expected<std::vector<OperationRecord>> Journal::List() {
  std::error_code ec;
  fs::directory_iterator it(dir_, ec);
  if (ec) {
    return Fail(Wrap("deployment: read journal directory",
                     NewError(fmt::format("open {}: {}", dir_.string(), ec.message()))));
  }
  std::vector<std::string> ids;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const auto& entry = *it;
    std::string name = entry.path().filename().string();
    if (name.starts_with(".") || !name.ends_with(".json")) continue;
    std::error_code type_ec;
    if (entry.is_directory(type_ec)) continue;
    ids.push_back(name.substr(0, name.size() - 5));
  }
  if (ec) {
    return Fail(Wrap("deployment: read journal directory",
                     NewError(fmt::format("readdir {}: {}", dir_.string(), ec.message()))));
  }
  std::sort(ids.begin(), ids.end());
  std::vector<OperationRecord> records;
  records.reserve(ids.size());
  for (const auto& id : ids) {
    auto record = Load(id);
    if (!record) return Fail(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

}  // namespace plumtide::deployment
