#include "app/backup_scheduler.h"

#include "app/backup_ops.h"
#include "base/timefmt.h"

namespace plumtide::app {

namespace {

// The recorded times that read, with those ahead of `now` apart.
struct Recorded {
  Time latest{};      // the latest one not after now (zero: none)
  std::string ahead;  // the latest one after now, as recorded ("" when none)
};

Recorded RecordedTimes(const BackupSettingsDTO& settings, Time now) {
  Recorded out;
  Time ahead{};
  for (const std::string* recorded : {&settings.lastSuccessAt, &settings.lastAttemptAt}) {
    if (recorded->empty()) continue;
    auto at = timefmt::ParseRFC3339(*recorded);
    // An unreadable time is left out, so a failing export still waits an interval between
    // attempts through the in-memory one.
    if (!at) continue;
    if (*at > now) {
      if (*at > ahead) {
        ahead = *at;
        out.ahead = *recorded;
      }
    } else if (*at > out.latest) {
      out.latest = *at;
    }
  }
  return out;
}

}  // namespace

bool BackupDue(const BackupSettingsDTO& settings, Time last_attempt, Time now) {
  if (!settings.autoBackup || settings.intervalHours <= 0) return false;
  // A time ahead of the clock was taken while the clock was wrong: counted, it would hold every
  // backup back until that date. It is left out; the scheduler counts it as an attempt at the
  // first step that sees it, so attempts stay an interval apart.
  Time latest = last_attempt;
  const Time recorded = RecordedTimes(settings, now).latest;
  if (recorded > latest) latest = recorded;
  if (latest == Time{}) return true;
  return now >= latest + std::chrono::hours(settings.intervalHours);
}

void BackupScheduler::Step(const Context& ctx) {
  auto settings = settings_->Settings();
  if (!settings) return;
  const Time now = now_();
  // Times ahead of the clock count as an attempt now, once each: backups resume an interval
  // after the clock is right (counted as now at every step, they would never fall due).
  if (lastAttempt_ > now) lastAttempt_ = now;
  const std::string ahead = RecordedTimes(*settings, now).ahead;
  if (!ahead.empty() && ahead != aheadSeen_) lastAttempt_ = now;
  aheadSeen_ = ahead;
  if (!BackupDue(*settings, lastAttempt_, now)) return;
  lastAttempt_ = now;
  auto st = export_(ctx);
  if (st) return;
  if (RetryableBackupError(st.error())) lastAttempt_ = Time{};
}

void BackupScheduler::Run(const Context& ctx) {
  auto next = std::chrono::steady_clock::now();
  while (!ctx.Done()) {
    Step(ctx);
    next += tick_;
    const auto now = std::chrono::steady_clock::now();
    // Ticks missed while the step ran are dropped, but for one that runs at once.
    if (next < now) next = now;
    if (ctx.WaitFor(next - now)) return;
  }
}

}  // namespace plumtide::app
