// The steps export and restore share: the connection to the bot (with its token), the
// maintenance lease with its heartbeat and release, the target lock and the export of the live
// data into a writer. Each runs on its caller's thread; withLeaseHeartbeat adds one thread that
// shares only the immutable client, a stop signal, the derived context and a guarded error slot.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "backup/admin_client.h"
#include "backup/archive.h"
#include "backup/checks.h"
#include "backup/operations.h"

namespace plumtide::backup {

struct Connection {
  AdminClient client;
  bool justPublished = false;
  domain::Snapshot snapshot;
};

Expected<Connection> connect(const Context& ctx, const std::string& account_id, const std::string& script_name,
                             const std::string& op_id, const Deps& deps);

// Takes the lease for client.opID(), recorded in deps.LeaseFile first; the client returned
// replaces the one given (its token may have been published again). When no lease is taken the
// record is removed again; an acquire that went unanswered is given back first, and its record
// stays when that fails.
Expected<AdminClient> acquireLease(const Context& ctx, const std::string& account_id,
                                   const std::string& script_name, const AdminClient& client,
                                   bool just_published, std::string_view op, const Deps& deps);

// The last renewal of a lease that the bot answered, as far as this process knows: the time
// (Deps::now) at which its request went out, so that the bot holds the lease until at least
// kLeaseLifetime after it. Made when the lease is taken, set by each heartbeat that succeeds and
// read by the work under the heartbeat, from any thread.
class LeaseRenewal {
 public:
  explicit LeaseRenewal(timefmt::SysTime taken) : sent_(taken.time_since_epoch()) {}
  void Renewed(timefmt::SysTime sent) { sent_.store(sent.time_since_epoch()); }
  timefmt::SysTime Last() const { return timefmt::SysTime(sent_.load()); }
  // Whether a lease renewed by a request sent at `sent` still held at `now`, without a break
  // since; never for a time not known (the epoch) or one after `now`.
  static bool Holds(timefmt::SysTime sent, timefmt::SysTime now) {
    return sent != timefmt::SysTime{} && sent <= now && now < sent + kLeaseLifetime;
  }

 private:
  std::atomic<timefmt::SysTime::duration> sent_;
};

// Runs work with a context derived from ctx while an Info call every heartbeat period keeps the
// lease alive. A beat that fails on the network or with a 5xx answer is tried again every poll
// interval while the lease holds from its last renewal (kLeaseLifetime); any other failure, or
// the lease's end, cancels the work and is the result. Each beat that succeeds is told to
// `renewal` when one is given; without it, the lease counts as renewed when the work begins.
Status withLeaseHeartbeat(const Context& ctx, const AdminClient& client, const Deps& deps,
                          const std::function<Status(const Context&)>& work, LeaseRenewal* renewal = nullptr);

// Gives the lease back, with 30 s of its own that the operation's end does not cut short.
Status releaseLease(const AdminClient& client);

// Whether a give-back settled the lease: it was released, or the bot answered (then it is not,
// or no longer, held under this id). Only a give-back that got no answer leaves it unknown.
bool givenBack(const Status& released);

// Releases the lease, and removes its record, when destroyed unless told to keep it or already
// released. A kept lease keeps its record too: the restore journal names the same id, and a
// retry takes both over.
class LeaseHold {
 public:
  LeaseHold(const AdminClient* client, const Deps& deps) : client_(client), deps_(deps) {}
  LeaseHold(const LeaseHold&) = delete;
  LeaseHold& operator=(const LeaseHold&) = delete;
  ~LeaseHold() { Release(); }
  void Keep() { client_ = nullptr; }
  void Release();

 private:
  const AdminClient* client_;
  const Deps& deps_;
};

Expected<deployment::TargetLock> lockTarget(const Context& ctx, const std::string& account_id,
                                            const std::string& script_name, const Deps& deps);

// Waits for d, or gives ctx's error as soon as it ends.
Status sleepContext(const Context& ctx, std::chrono::milliseconds d);

// Everything of a manifest but its writing: every Durable Object's tables into `writer`, with
// the dry run of their rows as they are written (a failure of it is the result), then the
// bucket's objects. Progress goes out as `op`.
// What an archive written by exportData still needs of OpenArchive's checks: the objects' lengths and
// CRC-32s are the writer's own, taken from the bytes it wrote, and the rows had their dry run.
inline constexpr OpenOptions kWrittenArchiveChecks{.verify_object_data = false, .dry_run = false};

Expected<Manifest> exportData(const Context& ctx, const AdminClient& client, const std::string& script_name,
                              Writer& writer, const Deps& deps, const domain::Snapshot& snapshot,
                              std::string_view op);

}  // namespace plumtide::backup
